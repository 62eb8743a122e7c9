// Polls a condition until it holds or a bound of whole seconds passes: the bound catches a hang,
// it does not measure speed.
#pragma once

#include <chrono>
#include <thread>

// The bound in milliseconds.
template <class Pred>
bool poll_until_ms(Pred pred, int ms, int every_ms = 10)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    return true;
}

// The bound in whole seconds.
template <class Pred>
bool poll_until(Pred pred, int seconds, int every_ms = 50)
{
    return poll_until_ms(pred, seconds * 1000, every_ms);
}
