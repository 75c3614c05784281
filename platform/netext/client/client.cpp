namespace kelvra::netext {}
