// The installer host's run of one package: see tvginstall.cc.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/msi.h"

// Declares one run over one package, set up from a plain Options value and driven through a single
// public call. The command line fills the Options, moves it into an Installer and calls Run, whose
// result it turns into the process's exit code. Digest and BuildPackage stand outside the class,
// so a package can be built without an Installer. The database handle is held only as a pointer,
// so this forward declaration is enough and includers need no sqlite3.h.
struct sqlite3;

namespace tvginstall {

struct Options {
    // The command line lets only these four words through; its build command goes to BuildPackage
    // and makes no Options.
    std::string command;  // install, upgrade, repair, remove
    std::string package;
    std::string log;
    // A list, not a map: the pairs keep the order of the command line, and a name given twice is
    // here twice.
    std::vector<std::pair<std::string, std::string>> properties;
    std::map<std::string, int> answers;  // string id (or "*") -> IDOK, IDYES, ...
    bool quiet = false;
    bool verbose = false;
};

// SHA-256 of the bytes, in lower-case hexadecimal.
std::string Digest(const std::string& data);
// Makes a package from its SQL text and the Binary rows' files.
int BuildPackage(const std::string& sql, const std::string& out,
                 const std::vector<std::pair<std::string, std::string>>& binaries);

class Installer {
public:
    explicit Installer(Options options);
    ~Installer();
    // The command line tells 0, 1602 and 1605 apart and reports every other result as one failure
    // code.
    UINT Run();

private:
    bool Open(std::string* error);
    void Log(const std::string& line);
    int OnMessage(const platform::msi::Message& m);
    std::u16string Property(const char16_t* name);
    void SetProperty(const char16_t* name, const std::u16string& value);
    std::map<std::u16string, std::u16string> Properties();
    std::u16string Format(const std::u16string& text);

    UINT RunAction(const std::string& action);
    UINT RunCustomAction(const std::string& action);
    bool LoadActions();
    int RunProgram(const std::string& program, const std::vector<std::string>& args);

    bool InstallFiles();
    bool SelfReg(bool unregister);
    bool WriteRegistry(bool repair);
    void DeleteServices();
    void StopServices();
    void RegisterProduct();
    void UnregisterProduct(const std::u16string& code);
    void RemoveProductFiles(const std::u16string& code, bool ownRemoval);
    std::set<std::string> TestLibraries();

    bool SnapshotRegistry();
    void RestoreRegistry();
    void Journal(const std::string& path);
    void JournalInstallFolder();
    void JournalBag();
    void Rollback();
    static std::string Sha256(const std::string& data);

    Options o_;
    MSIHANDLE session_ = 0;
    sqlite3* db_ = nullptr;
    std::string source_, work_, registryBackup_, lastError_;
    std::unique_ptr<std::ofstream> log_;
    HMODULE actionsModule_ = nullptr;
    void* actions_ = nullptr;
    std::vector<std::string> installed_, created_, createdDirs_;
    std::vector<std::pair<std::string, std::string>> saved_;
    std::set<std::string> journaled_;
};

}  // namespace tvginstall
