// The scanner the scan-core simulator plays for tests that go through the
// backend's discovery: one network scanner of a catalogued model at the
// loopback address.  tests/tools/simscanner.py and the shell function
// register_simulator_scanner in tests/tools/case-lib.sh write the same two
// lines for the end-to-end tests.
#pragma once

namespace testsupport {

// Where the backend reads them (private folders inside tests/tools/sandbox.sh).
inline constexpr const char *kSimCatalogueFile = "/opt/kelmora/scanner/kelmora1/models/models.ini";
inline constexpr const char *kSimRegistryFile = "/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg";
inline constexpr const char *kSimCatalogue = "[Support Model]\n0x0101,1,0,\"KS-100\"\n";
inline constexpr const char *kSimRegistry = "DEVICE=office , \"KS-100\" , Unknown , IP-ADDRESS=127.0.0.1 \n";
// Its name under the backend's default naming (frontends put "kelmora1:" in front).
inline constexpr const char *kSimDevice = "net1;dev0";

// Writes the catalogue and the registry file with the scanner alone in them.
void register_simulator_scanner();
// Removes both files.
void unregister_simulator_scanner();

}  // namespace testsupport
