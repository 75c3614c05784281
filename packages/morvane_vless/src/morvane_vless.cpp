namespace morvane_vless {
}
