# Process-wide values: where the client keeps its files and listens.
pallowin_setting(controlListenAddr STRING "127.0.0.1:51943"
  "listen address of the local control server; the window loads http://<this>")
pallowin_setting(dataDirectoryWindows STRING "C:\\Pallowin"
  "directory of the encrypted cache on Windows")
pallowin_setting(dataDirectoryLinux STRING "/var/lib/pallowin"
  "directory of the encrypted cache on Linux (root only)")
pallowin_setting(lockDirectory STRING "/run/pallowin"
  "root-only directory of the single-instance lock file on Linux")
pallowin_setting(singleInstanceName STRING "TevWin"
  "base name of the machine-wide single-instance lock")
