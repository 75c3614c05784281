// Nothing here may be reported.
QCoro::Task<> bound()
{
    const auto ok = co_await fetch();
    if (ok) {
        co_await done();
    }
    auto v = co_await fetch(a ? b : c);
    auto w = co_await (a ? x() : y());
    const char *s = "if (co_await f())";
    auto raw = R"(x ? co_await y : z ")";
    auto raw2 = u8R"d(if (co_await q()) )" still)d";
    // if (co_await commented())
    /* while (co_await commented()) */
    int n = 1'000'000;
    char q = '?';
    char quote = '"';
    auto z = n > 2 ? 1 : 2;
    while (running) {
        co_await tick();
    }
}
