# The TAP-Windows driver: where its installation is recorded, the one version
# the client accepts, and where its installer is written before it runs.
pallowin_setting(tapUninstallKey STRING
  "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tap-Windows"
  "HKLM key (64-bit view) whose DisplayName names the installed TAP driver")
pallowin_setting(tapDisplayName STRING "TAP-Windows 9.21.1"
  "the only DisplayName accepted as an installed TAP driver; the installer embedded as tap-windows.exe registers it")
pallowin_setting(driverInstallerFolder STRING "Pallowin"
  "base name of the new folder (name-<32 random hex digits>) that each TAP driver installer run makes under Program Files (%ProgramFiles%), else under the program data (%ProgramData%), where the installer is written, run and removed")

# The installer embedded as "tap-windows.exe" (Windows builds). A release names
# the outside party's installer and its SHA-256; the build checks the hash and
# fails on a mismatch. Without a path the build embeds a development stand-in
# of its own that only records the display name above (no driver).
set(PALLOWIN_TAP_INSTALLER "" CACHE FILEPATH
  "TAP-Windows driver installer to embed (release builds); empty: the development stand-in")
set(PALLOWIN_TAP_INSTALLER_SHA256 "" CACHE STRING "SHA-256 of PALLOWIN_TAP_INSTALLER, hex")
if(PALLOWIN_TAP_INSTALLER AND NOT PALLOWIN_TAP_INSTALLER_SHA256)
  message(FATAL_ERROR "PALLOWIN_TAP_INSTALLER needs PALLOWIN_TAP_INSTALLER_SHA256")
endif()
