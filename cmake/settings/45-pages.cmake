# Settings of the pages.

# Development program that serves the pages from sample records (browser tests).
pallowin_setting(pageDemoDefaultAddr STRING "127.0.0.1:51980"
  "listen address of pallowin-pagedemo when none is given")
