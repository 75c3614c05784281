#include <cstdio>

int main()
{
    std::fprintf(stderr, "netextd: not built yet\n");
    return 1;
}
