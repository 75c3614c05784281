// Every line marked "flagged" must be reported, and no other.
QCoro::Task<> conditions()
{
    if (co_await ready()) { // flagged
    }
    if constexpr (true) {
    }
    while (!co_await more()) { // flagged
    }
    switch (co_await kind()) { // flagged
    }
    if (auto r = co_await fetch(); r) { // flagged
    }
    do {
    } while (co_await more()); // flagged
    if (first &&
        co_await second()) { // flagged
    }
}

QCoro::Task<int> conditionalExpressions()
{
    auto x = ready ? co_await fetch() : 0; // flagged
    auto y = (co_await fetch()) ? 1 : 2; // flagged
    co_return cond
        ? 1
        : co_await later(); // flagged
}
