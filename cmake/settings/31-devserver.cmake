# The development service stack (devserver/): where it listens by default and how
# it stores passwords. The client never reads these; its own endpoint settings
# point at these ports.
pallowin_setting(devListenHost STRING "127.0.0.1"
  "address the devserver's services bind to unless --host is given")
pallowin_setting(devAccountPort INT 20017
  "port of the devserver's account service (path /ClientApi)")
pallowin_setting(devLookupPort INT 20018
  "port of the devserver's name lookup service (path /)")
pallowin_setting(devCollectPort INT 20019
  "port of the devserver's analytics collector (path /collect)")
pallowin_setting(devWebPort INT 20016
  "port of the devserver's small official web site")
pallowin_setting(devVpnServerHost STRING "127.0.0.1"
  "address handed out for the VPN servers (lookup name AIpList)")
pallowin_setting(devBodyLimit INT 16777216
  "largest request body the devserver reads, in bytes")
pallowin_setting(devIdleTimeoutSeconds INT 30
  "a connection that sends nothing for this long is closed")
pallowin_setting(devDataDirectory STRING "/var/lib/pallowin-devserver"
  "data directory of the devserver (accounts database, session key) unless --data is given")
# argon2id cost of a stored password (OWASP's minimum recommendation).
pallowin_setting(devPasswordMemoryKiB INT 19456 "argon2id memory cost in KiB")
pallowin_setting(devPasswordIterations INT 2 "argon2id time cost (passes)")
pallowin_setting(devPasswordParallelism INT 1 "argon2id lanes")
pallowin_setting(devMaxHitsAnswer INT 1000
  "most analytics hits that one query of the collector returns")
pallowin_setting(devVpnInChinaPort INT 31004
  "UDP port of the devserver's in-China VPN server (the client adds :31004 to the looked-up address)")
pallowin_setting(devVpnOutChinaPort INT 31005
  "UDP port of the devserver's out-of-China VPN server (the client adds :31005)")
