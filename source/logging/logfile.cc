// Daily log files: listing, pruning, rotation and the file sink.
#include "logging/logfile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "common/fileutils.h"
#include "logging/logformat.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/hresult.h"
#include "platform/wintime.h"

namespace logclient {

// One open log file of this process and the number of CLogFile objects writing it.
struct SharedLogFile {
    HANDLE handle;
    int users;
    std::u16string path;
};

namespace {

std::mutex g_openFilesLock;
std::map<std::u16string, SharedLogFile*> g_openFiles;

// The file this process already writes under that name, with one more user.
SharedLogFile* JoinOpenFile(const std::u16string& path) {
    std::lock_guard l(g_openFilesLock);
    auto it = g_openFiles.find(path);
    if (it == g_openFiles.end()) return nullptr;
    ++it->second->users;
    return it->second;
}

bool IsOpenHere(const std::u16string& path) {
    std::lock_guard l(g_openFilesLock);
    return g_openFiles.count(path) != 0;
}

SharedLogFile* PublishOpenFile(const std::u16string& path, HANDLE h) {
    auto* f = new (std::nothrow) SharedLogFile{h, 1, path};
    if (!f) return nullptr;
    std::lock_guard l(g_openFilesLock);
    try {
        g_openFiles.emplace(path, f);
    } catch (...) {
    }
    return f;
}

void LeaveOpenFile(SharedLogFile* f) {
    {
        std::lock_guard l(g_openFilesLock);
        if (--f->users > 0) return;
        auto it = g_openFiles.find(f->path);
        if (it != g_openFiles.end() && it->second == f) g_openFiles.erase(it);
    }
    CloseHandle(f->handle);
    delete f;
}

constexpr BYTE kByteOrderMark[2] = {0xFF, 0xFE};

bool IsDigit(WCHAR c) {
    return c >= u'0' && c <= u'9';
}

int Digits(const WCHAR* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - u'0');
    return v;
}

// Reads "<yyyyMMdd>[_<n>].log" after the prefix. Names whose prefix is followed by
// anything else (the raw file's ".raw", another log's longer prefix) do not count.
bool ParseName(const std::u16string& rest, ULONGLONG* dateKey, int* sequence) {
    if (rest.size() < 8 + 4) return false;
    for (int i = 0; i < 8; ++i)
        if (!IsDigit(rest[i])) return false;
    SYSTEMTIME st{};
    st.wYear = WORD(Digits(rest.data(), 4));
    st.wMonth = WORD(Digits(rest.data() + 4, 2));
    st.wDay = WORD(Digits(rest.data() + 6, 2));
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    std::size_t pos = 8;
    int seq = 0;
    if (rest[pos] == u'_') {
        std::size_t start = ++pos;
        while (pos < rest.size() && IsDigit(rest[pos]) && pos - start < 4) ++pos;
        if (pos == start) return false;
        seq = Digits(rest.data() + start, int(pos - start));
    }
    if (rest.compare(pos, std::u16string::npos, u".log") != 0) return false;
    *dateKey = platform::FileTimeToTicks(ft);
    *sequence = seq;
    return true;
}

bool PrefixIsUsable(const std::u16string& prefix) {
    if (prefix.empty()) return false;
    return prefix.find_first_of(u"\\/:*?\"<>|") == std::u16string::npos && prefix != u"." &&
           prefix != u"..";
}

HANDLE OpenForAppend(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0,
                       nullptr);
}

// Another name can only help when this one is held or refused; a missing folder or an
// unusable name fails every suffix alike.
bool AnotherNameMayHelp(DWORD error) {
    return error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND &&
           error != ERROR_INVALID_NAME;
}

void ReportOpenFailure(const std::u16string& folder, const std::u16string& prefix, HRESULT hr) {
    HANDLE source = RegisterEventSourceW(nullptr, u"ZTR");
    if (!source) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
    std::u16string text =
        u"Не удалось открыть файл журнала \"" + prefix + u"\" в папке \"" + folder + u"\": ";
    for (const char* c = code; *c; ++c) text += WCHAR(*c);
    LPCWSTR strings[1] = {text.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kLogFileOpenFailedEventId, nullptr, 1, 0, strings,
                 nullptr);
    DeregisterEventSource(source);
}

}  // namespace

void CLogFile::Configure(const std::u16string& folder, const std::u16string& prefix, int keepCount,
                         int lifeSpanMinutes) {
    m_folder = folder;
    m_prefix = prefix;
    m_keepCount = keepCount > 0 ? keepCount : kDefaultFileCount;
    m_lifeSpan = ULONGLONG(lifeSpanMinutes > 0 ? lifeSpanMinutes : kDefaultLifeSpanMinutes) *
                 kTicksPerMinute;
    m_configured = true;
}

std::u16string CLogFile::FileName(const std::u16string& folder, const std::u16string& prefix,
                                  ULONGLONG dateKey, int sequence) {
    SYSTEMTIME st{};
    FILETIME ft = platform::TicksToFileTime(dateKey);
    FileTimeToSystemTime(&ft, &st);
    char date[16];
    std::snprintf(date, sizeof date, "%04u%02u%02u", unsigned(st.wYear) % 10000u,
                  unsigned(st.wMonth) % 100u, unsigned(st.wDay) % 100u);
    std::u16string name = WithTrailingSeparator(folder.c_str()) + prefix;
    for (const char* c = date; *c; ++c) name += WCHAR(*c);
    if (sequence > 0) {
        name += u'_';
        std::string n = std::to_string(sequence);
        name.append(n.begin(), n.end());
    }
    name += u".log";
    return name;
}

std::vector<LogFileEntry> CLogFile::List(const std::u16string& folder,
                                         const std::u16string& prefix) {
    std::vector<LogFileEntry> out;
    std::u16string base = WithTrailingSeparator(folder.c_str());
    std::u16string pattern = base + prefix + u"*.log";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::u16string name(data.cFileName);
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        LogFileEntry e{base + name, 0, 0};
        if (ParseName(name.substr(prefix.size()), &e.dateKey, &e.sequence))
            out.push_back(std::move(e));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return out;
}

void CLogFile::Close() {
    if (m_file) {
        LeaveOpenFile(m_file);
        m_file = nullptr;
    }
}

HRESULT CLogFile::Open() {
    if (!m_configured) return E_UNEXPECTED;
    if (!PrefixIsUsable(m_prefix)) return E_INVALIDARG;
    Close();

    std::vector<LogFileEntry> files = List(m_folder, m_prefix);
    // Newest first; on one date the highest sequence is the newest.
    std::sort(files.begin(), files.end(), [](const LogFileEntry& a, const LogFileEntry& b) {
        if (a.dateKey != b.dateKey) return a.dateKey > b.dateKey;
        return a.sequence > b.sequence;
    });
    std::vector<std::u16string> doomed;
    std::size_t keep = std::size_t(m_keepCount);
    for (std::size_t i = keep; i < files.size(); ++i) doomed.push_back(files[i].path);
    if (files.size() > keep) files.resize(keep);

    ULONGLONG now = platform::NowTicks();
    std::u16string candidate;
    ULONGLONG candidateDate = 0;
    int candidateSeq = 0;
    bool startedNow = false;
    if (!files.empty() && now >= files.front().dateKey &&
        now - files.front().dateKey < m_lifeSpan) {
        // Of the newest date's files, one this process already writes comes first (an
        // exchanged sink goes on where the old one wrote), else the highest sequence.
        const LogFileEntry* chosen = &files.front();
        for (const LogFileEntry& e : files) {
            if (e.dateKey != files.front().dateKey) break;
            if (IsOpenHere(e.path)) {
                chosen = &e;
                break;
            }
        }
        candidate = chosen->path;
        candidateDate = chosen->dateKey;
        candidateSeq = chosen->sequence;
    } else {
        // The new file takes the place of the oldest one kept.
        if (files.size() >= keep && !files.empty()) doomed.push_back(files.back().path);
        candidateDate = DateKeyOf(now);
        // With a life span under a day the date's file may exist already and be too
        // old: the new one takes the next number of that date, never the old name.
        candidateSeq = 0;
        if (!files.empty() && files.front().dateKey == candidateDate)
            candidateSeq = std::min(files.front().sequence + 1, kMaxSequence);
        candidate = FileName(m_folder, m_prefix, candidateDate, candidateSeq);
        startedNow = true;
    }

    // A file that another writer still holds refuses deletion and stays.
    for (const std::u16string& path : doomed)
        if (path != candidate) DeleteFileW(path.c_str());

    // A file counts its age from its named date (as every other writer that lists it
    // counts it), except that a file started now under a life span shorter than a day
    // counts from now: from its date's midnight it would be old at once.
    const ULONGLONG start = startedNow && m_lifeSpan < kTicksPerDay ? now : candidateDate;
    if (SharedLogFile* mine = JoinOpenFile(candidate)) {
        m_file = mine;
        m_date = start;
        m_currentPath = candidate;
        return S_OK;
    }
    HANDLE h = OpenForAppend(candidate);
    std::u16string opened = candidate;
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        for (int n = candidateSeq + 1; n <= kMaxSequence && AnotherNameMayHelp(error); ++n) {
            std::u16string name = FileName(m_folder, m_prefix, candidateDate, n);
            if (SharedLogFile* mine = JoinOpenFile(name)) {
                m_file = mine;
                m_date = start;
                m_currentPath = name;
                return S_OK;
            }
            h = OpenForAppend(name);
            if (h != INVALID_HANDLE_VALUE) {
                opened = name;
                break;
            }
            error = GetLastError();
        }
        if (h == INVALID_HANDLE_VALUE) return HResultFromWin32(LONG(error));
    }

    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size) && size.QuadPart == 0) {
        DWORD written = 0;
        WriteFile(h, kByteOrderMark, sizeof kByteOrderMark, &written, nullptr);
    }
    LARGE_INTEGER zero{};
    SetFilePointerEx(h, zero, nullptr, FILE_END);
    m_file = PublishOpenFile(opened, h);
    if (!m_file) {
        CloseHandle(h);
        return E_OUTOFMEMORY;
    }
    m_date = start;
    m_currentPath = opened;
    return S_OK;
}

bool CLogFile::Outlived() const {
    const ULONGLONG now = platform::NowTicks();
    return m_file && (now < m_date || now - m_date >= m_lifeSpan);
}

HRESULT CLogFile::Write(const void* bytes, DWORD length) {
    if (!m_file) return E_UNEXPECTED;
    if (Outlived()) {
        Close();
        if (m_configured) {
            HRESULT hr = Open();
            if (FAILED(hr)) return hr;
        } else {
            return E_UNEXPECTED;
        }
    }
    return Append(bytes, length);
}

HRESULT CLogFile::Append(const void* bytes, DWORD length) {
    if (!m_file) return E_UNEXPECTED;
    // A record goes in whole or not at all: a short write (a full disk) is cut back, so
    // the next record does not start inside a torn one.
    LARGE_INTEGER zero{}, end{};
    if (!SetFilePointerEx(m_file->handle, zero, &end, FILE_END)) return HResultFromLastError();
    DWORD written = 0;
    if (!WriteFile(m_file->handle, bytes, length, &written, nullptr) || written != length) {
        DWORD error = GetLastError();
        if (error == ERROR_SUCCESS) error = ERROR_HANDLE_DISK_FULL;
        if (written != 0 && SetFilePointerEx(m_file->handle, end, nullptr, FILE_BEGIN))
            SetEndOfFile(m_file->handle);
        return HResultFromWin32(LONG(error));
    }
    return S_OK;
}

bool CLogFileSink::Open() {
    if (m_prefix.empty()) return false;
    if (m_file.IsOpen()) return true;
    m_file.Configure(m_folder, m_prefix, m_fileCount, m_lifeSpan);
    HRESULT hr = m_file.Open();
    if (FAILED(hr)) {
        // Said once until the sink opens again, so a broken folder does not flood the
        // event log on every retry.
        if (!m_reportedFailure) ReportOpenFailure(m_folder, m_prefix, hr);
        m_reportedFailure = true;
        return false;
    }
    m_reportedFailure = false;
    return true;
}

bool CLogFileSink::Close() {
    Flush();
    m_file.Close();
    return true;
}

HRESULT CLogFileSink::Flush() {
    if (m_gathered.Empty()) return S_OK;
    // A short write cuts the file back to where these lines began: each of them is in
    // the file whole or not at all.
    const std::u16string& text = m_gathered.Text();
    HRESULT hr = m_file.Append(text.data(), DWORD(text.size() * sizeof(WCHAR)));
    m_gathered.Clear();
    return hr;
}

int CLogFileSink::Write(Log::EventRecord* record) {
    if (!record) return Log::kNoRecord;
    Log::Formatter* f = GetFormatter();
    const WCHAR* line = f ? f->FormatLogRecord(record, FormatType()) : nullptr;
    if (!line) return Log::kFailed;
    // A file lost at a rotation (its folder gone for a while) is tried again at the next
    // line rather than leaving the sink silent for good.
    if (!m_file.IsOpen() && FAILED(m_file.Open())) return Log::kFailed;
    if (m_file.Outlived()) {
        // What was gathered belongs to the file it was written for; this line starts
        // the next one.
        Flush();
        m_file.Close();
        if (FAILED(m_file.Open())) return Log::kFailed;
    }
    // The line and its end go out in one write, so a reader never sees half a line.
    m_gathered.Add(*f, line, u"\r\n");
    if (m_gathered.Enough() && FAILED(Flush())) return Log::kFailed;
    return Log::kWritten;
}

}  // namespace logclient
