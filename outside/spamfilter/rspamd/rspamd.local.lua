--[[
The product's own rules. The anti-spam filter reads the symbols of two groups from
rspamd's answer: a symbol of the group "tvg_obscene" makes a message obscene, one of
"tvg_formal" makes it formal mail (auto-replies, delivery reports, list and bulk
mail). The filter knows them by their name prefixes, TVG_OBSCENE_ and TVG_FORMAL_, so
a rule added to either group keeps its prefix. None of them adds to the spam score:
the category of a message and its spam score are separate answers.
]]--

local rspamd_logger = require "rspamd_logger"

local conf_dir = rspamd_paths['LOCAL_CONFDIR']

---------------------------------------------------------------------------------------
-- Formal mail

-- RFC 3834: any value but "no" marks a message a program sent on its own.
rspamd_config.TVG_FORMAL_AUTO_SUBMITTED = {
  callback = function(task)
    local value = task:get_header('Auto-Submitted')
    if not value then return false end
    value = value:lower():gsub('^%s+', ''):gsub('[%s;].*$', '')
    if value == '' or value == 'no' then return false end
    return true, 1.0, value
  end,
  score = 0.0,
  group = 'tvg_formal',
  description = 'Auto-Submitted header: sent by a program',
}

rspamd_config.TVG_FORMAL_PRECEDENCE = {
  callback = function(task)
    local value = task:get_header('Precedence')
    if not value then return false end
    value = value:lower():gsub('^%s+', ''):gsub('%s+$', '')
    if value == 'bulk' or value == 'list' then return true, 1.0, value end
    return false
  end,
  score = 0.0,
  group = 'tvg_formal',
  description = 'Precedence: bulk or list',
}

-- Delivery reports and other notices travel with the null reverse path (MAIL FROM:<>).
-- A message that came without an envelope has no sender at all and is not one.
rspamd_config.TVG_FORMAL_NULL_SENDER = {
  callback = function(task)
    local from = task:get_from('smtp')
    return from ~= nil and from[1] ~= nil and from[1].addr == ''
  end,
  score = 0.0,
  group = 'tvg_formal',
  description = 'Null envelope sender',
}

---------------------------------------------------------------------------------------
-- Obscene words: the stems of tvg_obscene.map (one a line, lower case, "#" starts a
-- comment). A word of the subject or of a text part that begins with a stem matches;
-- matching inside words would catch innocent ones.

-- The updater publishes the content-filtering bases into the folder "bases" beside
-- rspamd's database folder (checked, signed sets only); until it has, the map that
-- came with the installation serves.
local bases_dir = (rspamd_paths['DBDIR'] or ''):gsub('/[^/]*$', '') .. '/bases'
local stems = {}
local min_len, max_len = math.huge, 0
local map = io.open(bases_dir .. '/tvg_obscene.map', 'r') or io.open(conf_dir .. '/tvg_obscene.map', 'r')
if map then
  for line in map:lines() do
    local stem = line:gsub('#.*$', ''):gsub('^%s+', ''):gsub('%s+$', '')
    if stem ~= '' then
      stems[stem] = true
      min_len = math.min(min_len, #stem)
      max_len = math.max(max_len, #stem)
    end
  end
  map:close()
else
  rspamd_logger.errx(rspamd_config, 'cannot read %s/tvg_obscene.map', conf_dir)
end

local function obscene_word(words)
  if not words then return nil end
  for _, w in ipairs(words) do
    local n = #w
    if n >= min_len then
      for len = min_len, math.min(max_len, n) do
        local head = w:sub(1, len)
        if stems[head] then return head end
      end
    end
  end
  return nil
end

rspamd_config.TVG_OBSCENE_WORDS = {
  callback = function(task)
    if max_len == 0 then return false end
    local found = obscene_word(task:get_meta_words('norm'))
    if found then return true, 1.0, found end
    for _, part in ipairs(task:get_text_parts() or {}) do
      found = obscene_word(part:get_words('norm'))
      if found then return true, 1.0, found end
    end
    return false
  end,
  score = 0.0,
  group = 'tvg_obscene',
  description = 'Obscene words in the subject or the text',
}
