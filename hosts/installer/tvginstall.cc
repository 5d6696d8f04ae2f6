// tvginstall: the installer host. Runs an installation package (a SQLite file with the
// installer's tables) the way the platform's installer runs one: the install sequence
// with its standard actions (files, self-registration, registry values, services,
// product registration) and the package's custom actions from TVGInstDll, a property
// bag and CustomActionData for the deferred actions, message records written to an
// install log, questions answered by the user or by scripted answers, and rollback of
// everything the run changed when an action fails.
//
//   tvginstall install|upgrade|repair|remove PACKAGE [NAME=VALUE...] [--log FILE]
//              [--answer ID=ANSWER...] [--answers FILE] [--quiet]
//   tvginstall build SQL PACKAGE [--binary NAME=FILE...]
//
// The result is the installer's (0, 1602 cancelled, 1603 failed and rolled back, 1605
// nothing to repair or remove); the exit code is 0, 2 (1602), 3 (1603), 5 (1605) or
// 87 for bad arguments.
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installer.h"
#include "platform/com.h"
#include "platform/msi.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using platform::ToUtf16;
using platform::ToUtf8;

namespace tvginstall {

namespace {

// Runs a package by reading its tables and carrying out each listed step in order. Run opens the
// session, settles the properties that conditions read, then walks InstallExecuteSequence and
// hands the actions whose condition holds to RunAction, which picks a built-in step or falls
// through to RunCustomAction. The steps share the package database, the session's properties and a
// private work folder. Undoing a failed run rests on two records that must exist before anything
// changes: the paths noted by Journal and a full copy of the registry, both of which Rollback puts
// back. What RegisterProduct stores in the registry is what a later run uses to find, repair or
// remove the product.
constexpr char16_t kUninstallRoot[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char16_t kComponentsRoot[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Components\\";

std::string Now() {
    std::time_t t = std::time(nullptr);
    char b[32];
    std::strftime(b, sizeof b, "%H:%M:%S", std::localtime(&t));
    return b;
}

// ---- The package's tables --------------------------------------------------------

struct Row {
    // Column values in the order of the SELECT list. Indexing goes through at(), so asking for a
    // column the query did not select throws std::out_of_range instead of reading past the end.
    std::vector<std::string> v;
    const std::string& operator[](std::size_t i) const { return v.at(i); }
};

// Returns the whole result as text, with NULL and an empty string looking the same to the caller.
// A statement that does not prepare, for instance because the package lacks that table, gives an
// empty list, so loops over an optional table simply do nothing.
std::vector<Row> Query(sqlite3* db, const char* sql) {
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row r;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // SQLite owns this text and keeps it only until the next step or finalize, which is
            // why it is copied into the row at once.
            const unsigned char* t = sqlite3_column_text(st, i);
            r.v.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return rows;
}

// ---- Registry helpers ------------------------------------------------------------

std::u16string RegString(const std::u16string& key, const char16_t* name) {
    // An empty result stands for a missing key, a missing value and an empty value alike. Run and
    // RemoveExistingProducts rely on that when they take an empty DisplayVersion to mean "not
    // installed".
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return {};
    std::vector<char16_t> b(1 << 16);
    // The size is in bytes while the buffer counts 16-bit units: 65536 units give 131070 bytes,
    // leaving the last unit free.
    DWORD size = DWORD(b.size() * 2 - 2), type = 0;
    std::u16string out;
    // On return size / 2 is the length in units, and one trailing zero is dropped. "1.0" stored
    // with its terminator is 8 bytes, so 4 units, and 3 are kept; a size of 0 gives an empty
    // string without touching b[-1].
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(b.data()), &size) == 0)
        out.assign(b.data(), size / 2 ? size / 2 - (b[size / 2 - 1] == 0 ? 1 : 0) : 0);
    RegCloseKey(k);
    return out;
}

// Creates the key when it is not there yet. Callers pass REG_DWORD or REG_SZ; another type would
// leave the key without the value and still return true.
bool SetRegValue(const std::u16string& key, const std::u16string& name, DWORD type,
                 const std::u16string& value) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != 0)
        return false;
    LSTATUS rc = 0;
    if (type == REG_DWORD) {
        // Read as a decimal number, so the package has to give "16" and not a hexadecimal form.
        DWORD v = DWORD(std::stoul(ToUtf8(value)));
        rc = RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    } else if (type == REG_SZ) {
        // The byte count includes the terminating zero, as is usual for REG_SZ data: three
        // characters are stored as 8 bytes.
        rc =
            RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * 2));
    }
    RegCloseKey(k);
    return rc == 0;
}

// ---- Conditions ------------------------------------------------------------------

// The package's conditions: property names (true when set), "NAME = \"text\"",
// "NAME <> \"text\"", NOT, AND, OR and parentheses.
class Condition {
public:
    // Keeps a reference to the map, so the map must outlive the object. Callers write
    // Condition(text, Properties()).Eval() as one expression, which keeps the temporary map alive
    // until Eval has returned.
    Condition(const std::string& text, const std::map<std::u16string, std::u16string>& props)
        : s_(text), props_(props) {}
    // Recursive descent with at_ as the only cursor: Or calls And, And calls Not, and Not reads
    // one term or a parenthesised Or, so NOT binds tightest and OR loosest. A blank condition is
    // true. Text left after a complete expression, as in "A B", throws, so a malformed condition
    // is not silently cut short.
    bool Eval() {
        if (Trimmed().empty()) return true;
        bool v = Or();
        Skip();
        if (at_ != s_.size()) throw std::runtime_error("bad condition: " + s_);
        return v;
    }

private:
    std::string Trimmed() const {
        auto b = s_.find_first_not_of(" \t");
        return b == std::string::npos ? "" : s_.substr(b);
    }
    void Skip() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t')) ++at_;
    }
    // Takes a keyword only when no letter or digit follows, so "OR" is not found at the start of
    // "ORDER". The match is case-sensitive, and the cursor moves past the word only on success,
    // though leading blanks are skipped either way. At the end of the text, compare finds no match
    // and does not throw, because at_ never exceeds the size.
    bool Word(const char* w) {
        Skip();
        std::size_t n = std::strlen(w);
        if (s_.compare(at_, n, w) == 0 && (at_ + n == s_.size() || !std::isalnum(s_[at_ + n]))) {
            at_ += n;
            return true;
        }
        return false;
    }
    bool Or() {
        // In the loop the right side is called before v is looked at, so it is always parsed. With
        // A set in "A OR B", And() still reads B and the cursor reaches the end; testing v first
        // would skip the call and leave B as trailing text, which Eval rejects.
        bool v = And();
        while (Word("OR")) v = And() || v;
        return v;
    }
    bool And() {
        // The same order for the same reason: with A unset in "A AND B", Not() still moves the
        // cursor over B before the false result is kept.
        bool v = Not();
        while (Word("AND")) v = Not() && v;
        return v;
    }
    bool Not() {
        // Covers just the next term, comparison included: "NOT A AND B" means (NOT A) AND B, while
        // NOT before A = "x" negates the comparison. The recursion also allows a repeated NOT.
        if (Word("NOT")) return !Not();
        Skip();
        if (at_ < s_.size() && s_[at_] == '(') {
            ++at_;
            bool v = Or();
            Skip();
            if (at_ >= s_.size() || s_[at_] != ')')
                throw std::runtime_error("bad condition: " + s_);
            ++at_;
            return v;
        }
        std::size_t b = at_;
        while (at_ < s_.size() && (std::isalnum(s_[at_]) || s_[at_] == '_')) ++at_;
        std::string name = s_.substr(b, at_ - b);
        if (name.empty()) throw std::runtime_error("bad condition: " + s_);
        auto it = props_.find(ToUtf16(name));
        // An unknown property counts as empty, so it is false on its own and equal to "".
        std::string value = it == props_.end() ? "" : ToUtf8(it->second);
        Skip();
        bool eq = s_.compare(at_, 1, "=") == 0, ne = s_.compare(at_, 2, "<>") == 0;
        // Without an operator the name alone is the test: anything but an empty value is true, so
        // a property holding "0" counts as set.
        if (!eq && !ne) return !value.empty();
        at_ += eq ? 1 : 2;
        Skip();
        if (at_ >= s_.size() || s_[at_] != '"') throw std::runtime_error("bad condition: " + s_);
        // The literal runs to the next quote, with no way to escape one inside it, and is compared
        // exactly, including case.
        std::size_t end = s_.find('"', at_ + 1);
        if (end == std::string::npos) throw std::runtime_error("bad condition: " + s_);
        std::string text = s_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return eq ? value == text : value != text;
    }
    std::string s_;
    const std::map<std::u16string, std::u16string>& props_;
    std::size_t at_ = 0;
};

}  // namespace

// ---- The run -----------------------------------------------------------------------

Installer::Installer(Options options) : o_(std::move(options)) {}

// Closes the session before unloading the actions library, and deletes the work folder last, since
// it holds the library file and the copies Rollback reads. The tests cover a run that ended before
// these were set. The error_code form keeps a failed delete from throwing out of a destructor.
Installer::~Installer() {
    if (session_) MsiCloseHandle(session_);
    if (actions_) dlclose(actions_);
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
}

// Goes to the file only once Open has created log_. Each line is flushed, because library actions
// run inside this process and a crash in one would otherwise lose the lines leading up to it.
void Installer::Log(const std::string& line) {
    if (log_) {
        *log_ << line << "\n";
        log_->flush();
    }
    if (o_.verbose) std::cerr << line << "\n";
}

// The count goes in as the buffer's capacity and comes back as the length without the terminator,
// which resize then applies. Any error gives an empty string, so callers cannot tell it from a
// property that is not set.
std::u16string Installer::Property(const char16_t* name) {
    std::u16string v(4096, u'\0');
    DWORD n = DWORD(v.size());
    if (MsiGetPropertyW(session_, name, v.data(), &n) != 0) return {};
    v.resize(n);
    return v;
}

void Installer::SetProperty(const char16_t* name, const std::u16string& value) {
    MsiSetPropertyW(session_, name, value.c_str());
}

// Builds the map that Condition reads: the names in the package's Property table plus the fixed
// ones below, which may be set during a run without being in that table. It is rebuilt for each
// condition, so a value set by one action is seen by the next condition. A property in neither
// list reads as empty there, so a new one that conditions test must be added to the table or here.
std::map<std::u16string, std::u16string> Installer::Properties() {
    std::map<std::u16string, std::u16string> out;
    for (const auto& r : Query(db_, "SELECT Property FROM Property"))
        out[ToUtf16(r[0])] = Property(ToUtf16(r[0]).c_str());
    for (const char16_t* p :
         {u"Installed", u"REMOVE", u"REINSTALL", u"ADDLOCAL", u"ISUPGRADEZTR", u"ISUPGRADEZIMX",
          u"RESTARTSTORE", u"RESTARTIIS", u"TVGMODE", u"TVGVS1", u"TVGCONFPRESENT",
          u"PROPCONFIRMASAVPROTECTION_ENABLEAV", u"PROPCONFIRMASAVPROTECTION_ENABLEAS"})
        out[p] = Property(p);
    return out;
}

// Callback given to the session in Open. The result is a button id for a question, IDOK for an
// error and 0 for anything else. The size tests let records with fewer fields through with an
// empty number or id. The newest error text stays in lastError_ for Run's closing lines.
int Installer::OnMessage(const platform::msi::Message& m) {
    std::string text = ToUtf8(m.text);
    switch (m.kind) {
        case INSTALLMESSAGE_ERROR: {
            std::string n = m.fields.size() > 1 ? ToUtf8(m.fields[1]) : "";
            Log("Error " + n + ". " + text);
            lastError_ = "Error " + n + ". " + text;
            if (!o_.quiet) std::cerr << "tvginstall: " << text << "\n";
            return IDOK;
        }
        case INSTALLMESSAGE_USER: {
            // A question: the scripted answer for its text's string id, or the one
            // given for every question, or else the first button of the box.
            std::string id = m.fields.size() > 2 ? ToUtf8(m.fields[2]) : "";
            // The low four bits of the flags hold the button set; icons and default-button flags
            // sit above them. Flags of 0x24 give 4, which is MB_YESNO, so the fallback answer is
            // IDYES.
            UINT buttons = m.boxFlags & 0xF;
            int answer = buttons == MB_YESNO ? IDYES : IDOK;
            auto it = o_.answers.find(id);
            if (it == o_.answers.end()) it = o_.answers.find("*");
            if (it != o_.answers.end()) answer = it->second;
            Log("Question " + (id.empty() ? std::string("(text)") : id) + ": " + text + " -> " +
                std::to_string(answer));
            return answer;
        }
        default:
            Log("Info: " + text);
            return 0;
    }
}

// Prepares what the other steps depend on. The log is opened before the session because the
// session gets OnMessage as its callback, and that logs. Command-line properties go in once the
// session exists; Run may still replace INSTALLDIR afterwards for an installed product.
bool Installer::Open(std::string* error) {
    std::u16string temp;
    std::string pattern = platform::MachineRoot() + "/c/Windows/Temp";
    fs::create_directories(pattern);
    std::string work = pattern + "/tvginstall-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in
    // zero.
    std::vector<char> b(work.begin(), work.end());
    b.push_back(0);
    if (!::mkdtemp(b.data())) {
        *error = "cannot make a private work folder";
        return false;
    }
    work_ = b.data();
    ::chmod(work_.c_str(), 0700);
    std::string logPath = o_.log.empty() ? pattern + "/tvginstall.log" : o_.log;
    // Opened for appending, so runs with the same log path follow one another in the file, each
    // under its own heading.
    log_ = std::make_unique<std::ofstream>(logPath, std::ios::app);
    ::chmod(logPath.c_str(), 0600);
    Log("=== Logging started: " + Now() + " === " + o_.command + " " + o_.package);
    session_ = platform::msi::OpenSession(
        o_.package, [this](const platform::msi::Message& m) { return OnMessage(m); }, error);
    if (!session_) return false;
    // Borrowed from the session, so it is not closed separately and must not be used after the
    // session handle is closed.
    db_ = static_cast<sqlite3*>(platform::msi::SessionDatabase(session_));
    // File sources and the test library list are looked up beside the package. Making the path
    // absolute keeps them reachable whatever the working directory becomes.
    source_ = fs::absolute(o_.package).parent_path().string();
    for (const auto& [k, v] : o_.properties) SetProperty(ToUtf16(k).c_str(), ToUtf16(v));
    return true;
}

// ---- Rollback ------------------------------------------------------------------------

bool Installer::SnapshotRegistry() {
    // Uses SQLite's backup interface and not a plain file copy, so the snapshot is consistent even
    // while other connections have the database open. The count of -1 asks for all pages in one
    // step. Both handles are closed on failure too, because sqlite3_open can return a handle along
    // with an error, and closing null does nothing. If this fails, Run returns without calling
    // Rollback, so an incomplete snapshot is not restored.
    std::string path = platform::MachineRoot() + "/registry.db";
    registryBackup_ = work_ + "/registry.db";
    sqlite3 *from = nullptr, *to = nullptr;
    bool ok = sqlite3_open(path.c_str(), &from) == SQLITE_OK &&
              sqlite3_open(registryBackup_.c_str(), &to) == SQLITE_OK;
    if (ok) {
        sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
        ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
        if (b) sqlite3_backup_finish(b);
    }
    sqlite3_close(from);
    sqlite3_close(to);
    return ok;
}

// Copies the snapshot back over the live database as a whole, not key by key, so everything
// written since the snapshot disappears, whoever wrote it.
void Installer::RestoreRegistry() {
    if (registryBackup_.empty()) return;
    std::string path = platform::MachineRoot() + "/registry.db";
    sqlite3 *from = nullptr, *to = nullptr;
    if (sqlite3_open(registryBackup_.c_str(), &from) == SQLITE_OK &&
        sqlite3_open(path.c_str(), &to) == SQLITE_OK) {
        // Another connection may hold the live database. SQLite itself waits up to 10 seconds for
        // the lock, and the loop below tries again every 10 ms for as long as the step reports
        // busy.
        sqlite3_busy_timeout(to, 10000);
        sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
        if (b) {
            while (sqlite3_backup_step(b, -1) == SQLITE_BUSY) ::usleep(10000);
            sqlite3_backup_finish(b);
        }
    }
    sqlite3_close(from);
    sqlite3_close(to);
    // The content was replaced through SQLite directly and not through the Reg calls, so the
    // registry layer has to be told.
    platform::reg::NoteWrittenOutside();
}

// Before a file of the install folder changes: what it was, to put it back.
void Installer::Journal(const std::string& path) {
    // Only the first call for a path counts. A second copy would hold what this run had already
    // written, and Rollback would put that back in place of the original.
    if (journaled_.count(path)) return;
    journaled_.insert(path);
    std::error_code ec;
    // Looks at the link itself and not its target, so a dangling link counts as existing and is
    // saved as a link. A path that does not exist goes to created_, which Rollback deletes.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
        created_.push_back(path);
        return;
    }
    // Numbered by position, saved-0, saved-1 and so on, so files with the same name from different
    // folders do not collide in the work folder.
    std::string copy = work_ + "/saved-" + std::to_string(saved_.size());
    fs::copy(path, copy, fs::copy_options::copy_symlinks | fs::copy_options::recursive, ec);
    if (!ec) saved_.push_back({path, copy});
}

// The top files of the install folder, which the custom actions may change.
void Installer::JournalInstallFolder() {
    // A folder that did not exist is noted whole, so Rollback removes it with everything put in it
    // later. In an existing folder only the configuration file is saved here. This has to come
    // before InstallFiles, which creates the folder without noting it and would make it look as if
    // it had been there already.
    std::error_code ec;
    std::string dir = platform::ToHostPath(Property(u"INSTALLDIR"));
    if (!fs::exists(dir, ec)) {
        createdDirs_.push_back(dir);
        fs::create_directories(dir, ec);
        return;
    }
    for (const auto& name : {"zimtvgesrv.conf"}) Journal(dir + "/" + name);
}

// The install-parameter bag and its folder, which the actions write before anything
// else changes.
void Installer::JournalBag() {
    // The folder is only noted here, not created. If it was missing, Rollback removes it entirely;
    // otherwise just the journaled file is restored or deleted.
    std::string folder = platform::MachineRoot() + "/c/ProgramData/Quorvanta Lab";
    std::error_code ec;
    if (!fs::exists(folder, ec)) createdDirs_.push_back(folder);
    Journal(folder + "/AOOUYHPJKE11Y50092MEZ00_JAU23ZT5ZB4");
}

// Puts files back first, then removes folders that were new to this run, then restores the
// registry. The lists are walked from the newest entry to the oldest. The file steps use
// error_code forms, so a path that cannot be restored does not keep the others from being handled.
void Installer::Rollback() {
    Log("Rollback: " + Now());
    std::error_code ec;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) fs::remove(*it, ec);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // The changed version goes first: fs::copy without an overwrite option refuses an existing
        // file, and files added to a saved folder would otherwise remain.
        fs::remove_all(it->first, ec);
        fs::copy(it->second, it->first,
                 fs::copy_options::copy_symlinks | fs::copy_options::recursive, ec);
    }
    for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) fs::remove_all(*it, ec);
    RestoreRegistry();
    // The configuration the actions wrote in the system folder goes too.
    for (const auto& e :
         fs::directory_iterator(platform::MachineRoot() + "/c/Windows/System32", ec))
        if (e.path().extension() == ".conf" && e.path().stem() == "tvginstall")
            fs::remove(e.path(), ec);
}

// ---- Standard actions ----------------------------------------------------------------

std::set<std::string> Installer::TestLibraries() {
    // One file name per line. Without the list the set is empty and InstallFiles filters nothing.
    std::set<std::string> out;
    std::ifstream in(source_ + "/test-libraries.txt");
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.insert(l);
    return out;
}

// A Source is relative to the package's folder, and its last part is a plain name, "*", "**" or
// "*" followed by a suffix. Each match is journaled, its old target removed and the new one copied
// in, and the path is added to installed_. A Source that matches nothing is passed over, while a
// failed copy ends the action.
bool Installer::InstallFiles() {
    std::string dir = platform::ToHostPath(Property(u"INSTALLDIR"));
    std::set<std::string> tests = TestLibraries();
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto& r : Query(db_, "SELECT File, Source, Target, Mode FROM File ORDER BY File")) {
        std::string src = r[1], target = r[2];
        // Octal text: "755" becomes 0755, and an empty cell gives 0644. It is applied to plain
        // files only.
        int mode = std::stoi(r[3].empty() ? "644" : r[3], nullptr, 8);
        std::vector<fs::path> matches;
        std::string folder = fs::path(src).parent_path().string();
        std::string pattern = fs::path(src).filename().string();
        fs::path from = folder.empty() ? fs::path(source_) : fs::path(source_) / folder;
        // Both "**" and "*" select each direct entry of the folder; what lies deeper comes along
        // because a matched folder is copied recursively below.
        bool recursive = pattern == "**";
        // fs::exists follows links, so the second test is what lets a link through whose target is
        // not there.
        if (pattern.find('*') == std::string::npos) {
            if (fs::exists(from / pattern, ec) || fs::is_symlink(from / pattern, ec))
                matches.push_back(from / pattern);
        } else if (fs::is_directory(from, ec)) {
            for (const auto& e : fs::directory_iterator(from, ec)) {
                std::string name = e.path().filename().string();
                // For "*.so" the suffix length is 3. With "libx.so", 7 characters long, the
                // comparison starts at 7 - 3 = 4 and finds ".so". The size test comes first
                // because a shorter name would make that subtraction wrap around.
                bool ok = recursive || pattern == "*" ||
                          (pattern[0] == '*' && name.size() >= pattern.size() - 1 &&
                           name.compare(name.size() - (pattern.size() - 1), pattern.size() - 1,
                                        pattern.substr(1)) == 0);
                // The list filters pattern matches only. A listed library named outright is still
                // copied, and the removal after the loop takes it out of the install folder's top
                // level.
                if (ok && !tests.count(name)) matches.push_back(e.path());
            }
        }
        for (const auto& m : matches) {
            std::string name = m.filename().string();
            // An empty target or one ending in a slash is a folder and gets the source's name:
            // "bin/" with a.so gives bin/a.so. Any other target is the full new name, so
            // "bin/b.so" renames the file. A pattern with several matches therefore needs a folder
            // target, or each match would replace the one before.
            std::string to =
                dir + "/" + target + (target.empty() || target.back() == '/' ? name : "");
            fs::create_directories(fs::path(to).parent_path(), ec);
            // Has to precede the removal, since it copies the old content. The removal then keeps
            // a plain file from being written through an old link, and a folder from being merged
            // with its earlier content.
            Journal(to);
            fs::remove_all(to, ec);
            // Tested first because the directory test follows links. The link's text is reused
            // unchanged, so a relative link works again if its target is installed at the same
            // relative place.
            if (fs::is_symlink(m, ec)) {
                fs::create_symlink(fs::read_symlink(m), to, ec);
            } else if (fs::is_directory(m, ec)) {
                // A folder keeps its files' modes (a launcher stays runnable), without
                // write access for the group and without any for others.
                fs::copy(m, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
                for (auto& e : fs::recursive_directory_iterator(to, ec))
                    if (e.is_regular_file() || e.is_directory())
                        fs::permissions(e.path(), fs::perms::group_write | fs::perms::others_all,
                                        fs::perm_options::remove, ec);
            } else {
                fs::copy_file(m, to, fs::copy_options::overwrite_existing, ec);
                if (!ec) ::chmod(to.c_str(), mode_t(mode));
            }
            if (ec) {
                Log("InstallFiles: cannot copy " + m.string() + " to " + to + ": " + ec.message());
                return false;
            }
            installed_.push_back(to);
        }
    }
    // The libraries for the tests only never stay in the product folder.
    for (const auto& t : tests) fs::remove(dir + "/" + t, ec);
    Log("InstallFiles: " + std::to_string(installed_.size()) + " files");
    return true;
}

// Waits for the program without a time limit. The result is its exit code, or -1 if it could not
// be started; code begins at 1 so that an exit code that cannot be read counts as a failure.
int Installer::RunProgram(const std::string& program, const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE p = platform::SpawnProcess(program, args, &pid);
    if (!p) return -1;
    WaitForSingleObject(p, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    return int(code);
}

// Runs tvgregsvr from the install folder, so that folder must be filled first on installation and
// not yet emptied on removal. Libraries that are not there are skipped. A failure stops
// registration, but at removal it is only logged, so the remaining libraries still get their turn.
bool Installer::SelfReg(bool unregister) {
    std::string dir = platform::ToHostPath(Property(u"INSTALLDIR"));
    for (const auto& r : Query(db_, "SELECT Library, Export FROM SelfReg ORDER BY Sequence")) {
        std::string lib = dir + "/" + r[0];
        std::error_code ec;
        if (!fs::exists(lib, ec)) continue;
        // The library path goes last. A row with export X runs as "-s -e X LIB" and only when
        // registering; a row without one runs as "-s LIB", or "-s -u LIB" when unregistering.
        std::vector<std::string> args = {"-s"};
        if (!r[1].empty()) {
            if (unregister) continue;
            args.insert(args.end(), {"-e", r[1]});
        } else if (unregister) {
            args.push_back("-u");
        }
        args.push_back(lib);
        int code = RunProgram(dir + "/tvgregsvr", args);
        Log(std::string(unregister ? "SelfUnregModules: " : "SelfRegModules: ") + r[0] +
            (r[1].empty() ? "" : " " + r[1]) + " -> " + std::to_string(code));
        if (code != 0 && !unregister) return false;
    }
    return true;
}

bool Installer::WriteRegistry(bool repair) {
    for (const auto& r :
         Query(db_, "SELECT Key, Name, Type, Value, Condition FROM Registry ORDER BY Registry")) {
        // Each row has its own condition, checked against the properties as they stand at that
        // moment.
        if (!Condition(r[4], Properties()).Eval()) continue;
        std::u16string key = ToUtf16(r[0]), name = ToUtf16(r[1]);
        std::u16string value = Format(ToUtf16(r[3]));
        // Zero marks a row that creates the key and no value. Text other than "dword" and "key" is
        // treated as a string.
        DWORD type = r[2] == "dword" ? REG_DWORD : r[2] == "key" ? 0 : REG_SZ;
        if (type == 0) {
            HKEY k = nullptr;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr) != 0)
                return false;
            RegCloseKey(k);
        } else if (!SetRegValue(key, name, type, value)) {
            Log("WriteRegistryValues: cannot write " + r[0] + " " + r[1]);
            return false;
        }
    }
    (void)repair;
    return true;
}

// "[INSTALLDIR]" and the like, from the properties.
std::u16string Installer::Format(const std::u16string& text) {
    // A property without a value is replaced by nothing, and an opening bracket with no closing
    // one is copied as it stands. Inserted values are not scanned again, so brackets inside a
    // property's value survive.
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'[') {
            auto end = text.find(u']', i);
            if (end != std::u16string::npos) {
                out += Property(text.substr(i + 1, end - i - 1).c_str());
                // Moves to the closing bracket, and the loop's own increment steps past it. In
                // "[AB]x" end is 3, so copying resumes at index 4 with the x.
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The services an action started (the configuration actions reach the running
// service): the installation leaves them as it found them, stopped.
void Installer::StopServices() {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    for (const auto& r : Query(db_, "SELECT Name FROM ServiceControl ORDER BY Sequence")) {
        SC_HANDLE s = OpenServiceW(m, ToUtf16(r[0]).c_str(), SERVICE_ALL_ACCESS);
        // A service that cannot be opened, for instance because it was not created, is no error
        // here.
        if (!s) continue;
        SERVICE_STATUS st{};
        // The stop is sent only when the service reports a state other than stopped. A stop
        // request can return before the service has ended, hence the polling: 600 turns of 100 ms,
        // a minute at most.
        if (QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED &&
            ControlService(s, SERVICE_CONTROL_STOP, &st)) {
            for (int i = 0; i < 600; ++i) {
                if (QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED) break;
                ::usleep(100000);
            }
            Log("StopServices: " + r[0] + " stopped");
        }
        CloseServiceHandle(s);
    }
    if (m) CloseServiceHandle(m);
}

// Stops each service before deleting it, because deleting a running service only marks it and the
// entry stays until it ends. Outcomes are logged and not returned, so a service that stays does
// not fail the action.
void Installer::DeleteServices() {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    for (const auto& r : Query(db_, "SELECT Name FROM ServiceControl ORDER BY Sequence")) {
        std::u16string name = ToUtf16(r[0]);
        SC_HANDLE s = OpenServiceW(m, name.c_str(), SERVICE_ALL_ACCESS);
        if (!s) continue;
        SERVICE_STATUS st{};
        // Fails for a service that is not running, which then goes straight to deletion. Otherwise
        // the wait lasts at most 300 turns of 100 ms, 30 seconds.
        if (ControlService(s, SERVICE_CONTROL_STOP, &st)) {
            for (int i = 0; i < 300; ++i) {
                if (QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED) break;
                ::usleep(100000);
            }
        }
        bool ok = DeleteService(s);
        Log("DeleteServices: " + r[0] + (ok ? " deleted" : " not deleted"));
        CloseServiceHandle(s);
    }
    if (m) CloseServiceHandle(m);
}

// Writes the entry later runs depend on: DisplayVersion marks the product as installed,
// InstallLocation supplies INSTALLDIR, and TVGInstalledFiles says what to delete. It must follow
// InstallFiles in the same run, because installed_ would otherwise be empty and an empty file list
// would be stored.
void Installer::RegisterProduct() {
    std::u16string code = Property(u"ProductCode");
    std::u16string key = kUninstallRoot + code;
    SetRegValue(key, u"DisplayName", REG_SZ, Property(u"ProductName"));
    SetRegValue(key, u"DisplayVersion", REG_SZ, Property(u"ProductVersion"));
    SetRegValue(key, u"InstallLocation", REG_SZ, Property(u"INSTALLDIR"));
    std::u16string files;
    std::set<std::u16string> seen;
    for (const auto& f : installed_) {
        std::u16string p = platform::FromHostPath(f);
        // Two File rows can produce the same target, so each path is listed once. The semicolon is
        // the separator RemoveProductFiles splits on, so a path must not contain one.
        if (seen.insert(p).second) files += (files.empty() ? u"" : u";") + p;
    }
    SetRegValue(key, u"TVGInstalledFiles", REG_SZ, files);
    // Each component key gets a value named after the product code, which lets several products
    // share a component.
    for (const auto& r : Query(db_, "SELECT ComponentId FROM Component"))
        SetRegValue(kComponentsRoot + ToUtf16(r[0]), code, REG_SZ, Property(u"INSTALLDIR"));
    Log("RegisterProduct: " + ToUtf8(code));
}

// Removes the product's entry and its value under each component key. A component key itself goes
// only when no value is left, so one that another product also registered stays.
void Installer::UnregisterProduct(const std::u16string& code) {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallRoot, 0, KEY_ALL_ACCESS, &root) == 0) {
        RegDeleteTreeW(root, code.c_str());
        RegCloseKey(root);
    }
    HKEY comps = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kComponentsRoot, 0, KEY_ALL_ACCESS, &comps) == 0) {
        // Emptied keys are gathered and deleted after the loop. Deleting during the enumeration
        // would shift the remaining indexes, and RegEnumKeyExW would pass over some keys.
        std::vector<std::u16string> empty;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            // Set again on each turn, because the call overwrites it with the length of the name
            // it returned.
            DWORD n = 256;
            if (RegEnumKeyExW(comps, i, name, &n, nullptr, nullptr, nullptr, nullptr) != 0) break;
            HKEY c = nullptr;
            if (RegOpenKeyExW(comps, name, 0, KEY_ALL_ACCESS, &c) == 0) {
                RegDeleteValueW(c, code.c_str());
                DWORD values = 0;
                RegQueryInfoKeyW(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                 nullptr, nullptr, nullptr, nullptr);
                if (values == 0) empty.emplace_back(name);
                RegCloseKey(c);
            }
        }
        for (const auto& e : empty) RegDeleteTreeW(comps, e.c_str());
        RegCloseKey(comps);
    }
}

// The files a registered product installed; only they go at its removal.
void Installer::RemoveProductFiles(const std::u16string& code, bool ownRemoval) {
    // The list is part of the product's registration, so this must run before UnregisterProduct
    // deletes that entry.
    std::u16string list = RegString(kUninstallRoot + code, u"TVGInstalledFiles");
    std::error_code ec;
    std::set<std::string> dirs;
    std::size_t at = 0;
    while (at < list.size()) {
        // For "a;b" the first piece ends at 1 and the next starts at 2; there is no further
        // separator, so it ends at the size, 3, and at becomes 4, which ends the loop.
        std::size_t end = list.find(u';', at);
        if (end == std::u16string::npos) end = list.size();
        std::string path = platform::ToHostPath(list.substr(at, end - at));
        at = end + 1;
        if (path.empty()) continue;
        Journal(path);
        fs::remove_all(path, ec);
        // Gathers the parents up to the root; the prefix test at the end decides which may go. The
        // loop needs has_relative_path to stop, because the parent of "/" is "/" again.
        for (fs::path p = fs::path(path).parent_path(); !p.empty() && p.has_relative_path();
             p = p.parent_path())
            dirs.insert(p.string());
    }
    // The package's own leftovers only at its own removal, not an earlier edition's.
    for (const auto& r :
         Query(db_, ownRemoval ? "SELECT Path FROM RemoveFile" : "SELECT 1 WHERE 0")) {
        std::string path = platform::ToHostPath(Format(ToUtf16(r[0])));
        Journal(path);
        // Unlike remove_all above, this does not delete a folder that still has something in it.
        fs::remove(path, ec);
        // Its folder too when nothing else is left in it.
        std::string parent = fs::path(path).parent_path().string();
        if (fs::is_directory(parent, ec) && fs::is_empty(parent, ec)) fs::remove(parent, ec);
    }
    // Folders left empty by the product's files, deepest first; the install folder
    // itself is the actions' to ask about.
    std::string installDir = platform::ToHostPath(Property(u"INSTALLDIR"));
    // The set is sorted, so "/x/a" comes before "/x/a/b", and walking it backwards reaches the
    // inner folder first. A parent that becomes empty that way is removed in the same pass.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        if (it->size() > installDir.size() && it->compare(0, installDir.size(), installDir) == 0 &&
            fs::is_empty(*it, ec))
            fs::remove(*it, ec);
}

// ---- Custom actions ------------------------------------------------------------------

bool Installer::LoadActions() {
    // The library is unpacked and loaded when the first custom action needs it, then kept for the
    // later ones until the destructor.
    if (actions_) return true;
    std::string data;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT Data, Digest FROM Binary WHERE Name = 'TVGInstDll'", -1,
                           &st, nullptr) != SQLITE_OK)
        return false;
    std::string digest;
    if (sqlite3_step(st) == SQLITE_ROW) {
        // Copied now because the blob belongs to the statement and is gone after sqlite3_finalize.
        data.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                    std::size_t(sqlite3_column_bytes(st, 0)));
        const unsigned char* d = sqlite3_column_text(st, 1);
        digest = d ? reinterpret_cast<const char*>(d) : "";
    }
    sqlite3_finalize(st);
    // Checked before anything is written or loaded, so an incomplete library never runs. The
    // comparison is on text, so the Digest column has to use the same form that Sha256 returns.
    if (data.empty() || Sha256(data) != digest) {
        Log("The package's TVGInstDll is missing or does not match its digest");
        return false;
    }
    std::string path = work_ + "/libTVGInstDll.so";
    {
        // The enclosing block closes the stream, so the file is completely written before it is
        // loaded.
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), std::streamsize(data.size()));
    }
    ::chmod(path.c_str(), 0700);
    // Loaded by its file name, as the platform loads modules, from this run's folder.
    actionsModule_ = LoadLibraryW(platform::FromHostPath(path).c_str());
    // The same handle under two types: actionsModule_ serves GetProcAddress and actions_ serves
    // dlclose in the destructor. This relies on the platform's module handle being the one dlopen
    // returned.
    actions_ = actionsModule_ ? reinterpret_cast<void*>(actionsModule_) : nullptr;
    if (!actions_) Log(std::string("cannot load TVGInstDll: ") + dlerror());
    return actions_ != nullptr;
}

// Looks the action up in CustomAction and either calls an export of TVGInstDll or runs a program
// from the install folder. An unknown name, an unknown type and a missing export all give 1603, so
// a mistake in the package ends the run instead of being skipped.
UINT Installer::RunCustomAction(const std::string& action) {
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT Type, Source, Target FROM CustomAction WHERE Action = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, action.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            for (int i = 0; i < 3; ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                r.v.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(std::move(r));
        }
        sqlite3_finalize(st);
    }
    if (rows.empty()) {
        Log("No such action: " + action);
        return 1603;
    }
    int type = std::stoi(rows[0][0]);
    const std::string& source = rows[0][1];
    const std::string& target = rows[0][2];
    // The low six bits are the kind and the higher ones are flags. 1025 is 1024 + 1, a deferred
    // call into the library; 66 is 64 + 2, a program whose failure is ignored.
    if ((type & 0x3F) == 1) {
        if (!LoadActions()) return 1603;
        auto fn =
            reinterpret_cast<UINT (*)(MSIHANDLE)>(GetProcAddress(actionsModule_, target.c_str()));
        if (!fn) {
            Log("TVGInstDll has no export " + target);
            return 1603;
        }
        // Deferred actions see only their CustomActionData: the install folder.
        if (type & 1024) SetProperty(u"CustomActionData", Property(u"INSTALLDIR"));
        UINT rc = fn(session_);
        // Cleared after each call, so an action without the deferred flag does not find the data
        // of an earlier one.
        SetProperty(u"CustomActionData", u"");
        return rc;
    }
    if ((type & 0x3F) == 2) {
        std::string dir = platform::ToHostPath(Property(u"INSTALLDIR"));
        std::vector<std::string> args;
        std::istringstream in(ToUtf8(Format(ToUtf16(target))));
        for (std::string a; in >> a;) args.push_back(a);
        int code = RunProgram(dir + "/" + source, args);
        return code == 0 ? 0 : (type & 64) ? 0 : 1603;
    }
    Log("Unknown action type for " + action);
    return 1603;
}

// Names without a branch here are taken to be custom actions. Steps that report no result count as
// success, so a non-zero return can come only from InstallFiles, SelfRegModules,
// WriteRegistryValues and custom actions.
UINT Installer::RunAction(const std::string& action) {
    Log("Action start " + Now() + ": " + action + ".");
    UINT rc = 0;
    if (action == "InstallFiles") {
        rc = InstallFiles() ? 0 : 1603;
    } else if (action == "SelfRegModules") {
        rc = SelfReg(false) ? 0 : 1603;
    } else if (action == "SelfUnregModules") {
        SelfReg(true);
    } else if (action == "WriteRegistryValues") {
        rc = WriteRegistry(false) ? 0 : 1603;
    } else if (action == "RemoveRegistryValues") {
        // The result is not looked at, so a key that is already gone does not fail the action.
        for (const auto& r : Query(db_, "SELECT Key FROM RemoveRegistry"))
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, ToUtf16(r[0]).c_str());
        HKEY vs = nullptr;
        (void)vs;
    } else if (action == "DeleteServices") {
        DeleteServices();
    } else if (action == "StopServices") {
        StopServices();
    } else if (action == "RegisterProduct") {
        RegisterProduct();
    } else if (action == "RemoveFiles") {
        RemoveProductFiles(Property(u"ProductCode"), true);
    } else if (action == "UnregisterProduct") {
        UnregisterProduct(Property(u"ProductCode"));
    } else if (action == "RemoveExistingProducts") {
        // The earlier edition this run upgrades: its files and its registration.
        for (const auto& r : Query(db_, "SELECT ProductCode FROM Upgrade")) {
            std::u16string code = ToUtf16(r[0]);
            // The Upgrade table names editions that may be present; one without a registered
            // version is passed over.
            if (RegString(kUninstallRoot + code, u"DisplayVersion").empty()) continue;
            RemoveProductFiles(code, false);
            UnregisterProduct(code);
            Log("RemoveExistingProducts: " + r[0]);
        }
    } else if (action == "JournalInstallFolder") {
        JournalInstallFolder();
    } else {
        rc = RunCustomAction(action);
    }
    Log("Action ended " + Now() + ": " + action + ". Return value " + std::to_string(rc) + ".");
    return rc;
}

std::string Installer::Sha256(const std::string& data) {
    return Digest(data);
}

// The order matters: the registration is read first because it can change INSTALLDIR, which
// FileLocator paths may refer to, and the locators must be done before any condition is evaluated.
// The returns ahead of the sequence skip Rollback because no action has run by then.
UINT Installer::Run() {
    std::string error;
    if (!Open(&error)) {
        std::cerr << "tvginstall: " << error << "\n";
        return 1603;
    }
    std::u16string code = Property(u"ProductCode");
    bool installed = !RegString(kUninstallRoot + code, u"DisplayVersion").empty();
    if (installed) {
        // An installed product keeps the folder it was put in: the registered location replaces an
        // INSTALLDIR from the package or the command line.
        std::u16string dir = RegString(kUninstallRoot + code, u"InstallLocation");
        if (!dir.empty()) SetProperty(u"INSTALLDIR", dir);
    }
    const std::string& c = o_.command;
    if (c == "install" || c == "upgrade") {
        // Installing over an existing registration runs as a full reinstall, so conditions see
        // Installed and REINSTALL where a first installation has ADDLOCAL.
        if (installed) {
            SetProperty(u"Installed", u"1");
            SetProperty(u"REINSTALL", u"ALL");
        } else {
            SetProperty(u"ADDLOCAL", u"ALL");
        }
    } else if (c == "repair" || c == "remove") {
        if (!installed) {
            std::cerr << "tvginstall: the product is not installed\n";
            Log("The product is not installed.");
            return 1605;
        }
        SetProperty(u"Installed", u"1");
        SetProperty(c == "repair" ? u"REINSTALL" : u"REMOVE", u"ALL");
    }
    SetProperty(u"TVGMODE", ToUtf16(c));
    // What the computer has: registry values and files the conditions look at.
    for (const auto& r : Query(db_, "SELECT Property, Key, Name FROM RegLocator")) {
        std::u16string v = RegString(ToUtf16(r[1]), ToUtf16(r[2]).c_str());
        // Set only when something was found, so otherwise the property keeps the value it already
        // had.
        if (!v.empty()) SetProperty(ToUtf16(r[0]).c_str(), v);
    }
    for (const auto& r : Query(db_, "SELECT Property, Path FROM FileLocator")) {
        std::error_code ec;
        if (fs::exists(platform::ToHostPath(Format(ToUtf16(r[1]))), ec))
            SetProperty(ToUtf16(r[0]).c_str(), u"1");
    }
    // The package's own answers for unattended runs; the command line's go first.
    for (const auto& r : Query(db_, "SELECT Id, Answer FROM Answer")) {
        // Only the exact id is looked up, so a "*" from the command line does not block the
        // package's answer. OnMessage tries the exact id first, which leaves "*" for the questions
        // the package does not answer.
        if (o_.answers.count(r[0])) continue;
        std::string a = r[1];
        int v = a == "ok"       ? IDOK
                : a == "cancel" ? IDCANCEL
                : a == "yes"    ? IDYES
                : a == "no"     ? IDNO
                                : 0;
        // Words other than the four above give 0 and are dropped, so OnMessage falls back to "*"
        // or the first button.
        if (v) o_.answers[r[0]] = v;
    }
    // The first state is what is there now, the second what this run asks for: absent to local on
    // a first installation, local to absent on a removal.
    for (const auto& r : Query(db_, "SELECT Feature FROM Feature"))
        platform::msi::SetFeatureState(session_, ToUtf16(r[0]),
                                       installed ? INSTALLSTATE_LOCAL : INSTALLSTATE_ABSENT,
                                       c == "remove" ? INSTALLSTATE_ABSENT : INSTALLSTATE_LOCAL);
    JournalBag();
    // Taken before the first action, so Rollback returns to the registry as it was before the
    // sequence. Without a snapshot the sequence is not started at all.
    if (!SnapshotRegistry()) {
        Log("Cannot snapshot the registry for rollback");
        return 1603;
    }
    // Library actions are called on this thread, so COM is set up here for the whole sequence and
    // released after any rollback.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    UINT result = 0;
    std::string failed;
    for (const auto& r :
         Query(db_, "SELECT Action, Condition FROM InstallExecuteSequence ORDER BY Sequence")) {
        bool run = false;
        try {
            // A condition that cannot be parsed ends the run as a failure of that action; skipping
            // the action would leave the product half installed without notice.
            run = Condition(r[1], Properties()).Eval();
        } catch (const std::exception& e) {
            Log(e.what());
            result = 1603;
            failed = r[0];
            break;
        }
        if (!run) continue;
        UINT rc = RunAction(r[0]);
        if (rc != 0) {
            // A cancellation keeps its own code, and any other non-zero value, such as 1 or 5,
            // becomes 1603.
            result = rc == 1602 ? 1602 : 1603;
            failed = r[0];
            break;
        }
    }
    if (result != 0) {
        Log("Action " + failed + " failed with " + std::to_string(result) +
            (lastError_.empty() ? std::string() : "; last error record: " + lastError_));
        if (c != "remove" || result == 1603) Rollback();
        Log("=== " + c + " rolled back: " + Now() + " ===");
        if (!o_.quiet)
            std::cerr << "tvginstall: " << c << " failed in " << failed << " (" << result
                      << "), rolled back"
                      << (lastError_.empty() ? std::string() : ": " + lastError_) << "\n";
    } else {
        Log("=== " + c + " completed: " + Now() + " ===");
    }
    CoUninitialize();
    return result;
}

}  // namespace tvginstall
