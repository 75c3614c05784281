namespace morvane_vless_linux {
}
