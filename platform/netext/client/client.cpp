namespace kelvra::netext {
}
