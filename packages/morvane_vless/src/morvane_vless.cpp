namespace morvane_vless {}
