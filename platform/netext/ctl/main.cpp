#include <cstdio>

int main()
{
    std::fprintf(stderr, "netextctl: not built yet\n");
    return 1;
}
