// CfgXmlImport: carries the configuration of the earlier version, as its export tool
// wrote it into an XML document, into the configuration of the running service,
// section by section, each section committed at once; the updater, the report manager
// and the outbreak preventer are asked to reload theirs.
//
//   CfgXmlImport <old_inst_path> <new_inst_path> <xml_file>
//
// old_inst_path and new_inst_path are the install folders of the earlier and the
// current version (report folders inside the old one move to the new one); xml_file is
// a platform path (C:\...) or a host path (/...). The machine root is TVG_ROOT's.
//
// Output: "Importing <section> subset: OK" per section, then "Configuration has been
// imported successfully"; a failure ends the pending line (or stands on its own) with
// "Failed to import configuration". Exit codes: 0 imported, 1 the import failed (the
// sections that printed OK stay committed, the others are untouched), 2 wrong number
// of arguments. The installer's upgrade runs it and takes any other code than 0 as a
// failed step.
#include <string>

#include "common/fwexception.h"
#include "importer.h"
#include "importers.h"
#include "importvalues.h"
#include "platform/com.h"
#include "platform/rpc.h"
#include "platform/text.h"

namespace {

constexpr char kUsage[] = "CfgXmlImport.exe <old_inst_path> <new_inst_path> <xml_file>";
constexpr char kFailed[] = "Failed to import configuration";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        cfgimport::PrintLine(kUsage);
        return 2;
    }
    const std::u16string oldInstPath = cfgimport::TrimInstallPath(platform::ToUtf16(argv[1]));
    const std::u16string newInstPath = cfgimport::TrimInstallPath(platform::ToUtf16(argv[2]));
    const std::string xmlFile = argv[3];

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        cfgimport::PrintLine("Failed to call CoInitialize");
        return 1;
    }
    int rc = 0;
    {
        cfgimport::CImportContext context;
        try {
            context.Build(xmlFile);
            for (cfgimport::ImporterFactory make : cfgimport::ImporterSequence())
                context.RunImporter(make(oldInstPath, newInstPath));
            cfgimport::PrintLine("Configuration has been imported successfully");
            context.Release();
        } catch (...) {
            // The references go before the message, so that the service sees them
            // released by the time a caller reads it. The message ends a pending
            // progress line, or stands on a line of its own.
            context.Release();
            cfgimport::PrintLine(kFailed);
            rc = 1;
        }
    }
    platform::rpc::Shutdown();
    CoUninitialize();
    return rc;
}
