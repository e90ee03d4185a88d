# The tunnel.
pallowin_setting(vpnTunnelKeyText STRING
  "PwK1NJqJmEdMfa2YwK3+/mD0fSKaouzhnzMNpNekTPdtuEM5auWa/8b/TXAjVq16hxKReJ8h8BRjA/OjqHGjTwzooA=="
  "pre-shared tunnel key text (92 characters) shared with the VPN servers")
