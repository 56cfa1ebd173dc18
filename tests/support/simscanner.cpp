/*
 * Writes and removes the simulator scanner's catalogue and registry files, with the paths and
 * contents the header fixes.
 */
#include "simscanner.h"

#include "files.h"

namespace testsupport {

void register_simulator_scanner() {
  write_file(kSimCatalogueFile, kSimCatalogue);
  write_file(kSimRegistryFile, kSimRegistry);
}

void unregister_simulator_scanner() {
  remove_file(kSimCatalogueFile);
  remove_file(kSimRegistryFile);
}

}  // namespace testsupport
