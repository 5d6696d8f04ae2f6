// The ten section importers of the configuration import, in the order they run, and
// what each copies from its element of the old configuration document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "importer.h"

namespace cfgimport {

// Scanner, Business rules for vsapi, Info store, Object store, BackupVault, Notifier,
// Stat manager, Updater, Reporter, Outbreaks. The Reporter importer is made with the
// two install folders and cannot be made (E_INVALIDARG, thrown when its turn comes)
// when either is empty.
using ImporterFactory = std::unique_ptr<CSubsetImporter> (*)(const std::u16string& oldInstPath,
                                                             const std::u16string& newInstPath);
const std::vector<ImporterFactory>& ImporterSequence();

}  // namespace cfgimport
