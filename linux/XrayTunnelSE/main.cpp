#include <cstdio>

int main()
{
    std::fprintf(stderr, "com.kelvravpn.app.XrayTunnel: not built yet\n");
    return 1;
}
