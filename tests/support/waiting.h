#pragma once

#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

// The one way tests wait for the launcher's asynchronous calls: `start` begins the call and hands
// it `finish`, which the call's callback calls with its result. This thread's events flow (as
// they do in the launcher) until then, or until `timeoutMs` passed: no result. A later call of
// `finish` lands harmlessly, and the first result stays.
template<typename Result>
std::optional<Result> waitFor(const std::function<void(std::function<void(Result)> finish)>& start,
                              int timeoutMs = 120000)
{
    struct State
    {
        std::optional<Result> result;
        QEventLoop* loop = nullptr;
    };
    const auto state = std::make_shared<State>();
    start([state](Result result) {
        if (state->result)
            return;
        state->result = std::move(result);
        if (state->loop)
            state->loop->quit();
    });
    if (!state->result) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    return state->result;
}
