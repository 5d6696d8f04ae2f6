// Fuzz target: any text through the Jet translation and, when it translates, through
// the statistics connection against an empty database (prepare, bind, read).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "adoimpl.h"
#include "jetsql.h"
#include "platform/comobj.h"
#include "platform/text.h"
#include "statdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::u16string text =
        platform::ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
    tvgstat::JetQuery q;
    if (FAILED(tvgstat::TranslateJetSql(text, &q))) return 0;
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 0;
    sqlite3_exec(db, tvgstat::kStatSchema, nullptr, nullptr, nullptr);
    platform::ComPtr<_Connection> connection;
    if (FAILED(tvgstat::CreateAdoConnection(db, connection.put()))) return 0;
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    platform::ComPtr<_Recordset> rs;
    connection->Execute(b, nullptr, adCmdText, rs.put());
    SysFreeString(b);
    return 0;
}
