// Placeholder until this module lands.
namespace kelvra::ads {
}
