// The shell's queue of what goes to the page: batches, order, documents and acknowledgements.

#include "shell/delivery_queue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using korvo_studio_lib::Json;
using korvo_studio_shell::DeliveryQueue;
using namespace std::chrono_literals;

// The main loop, as the test runs it: scheduled work runs when the test says so.
struct Loop {
    // Guards scheduled, which the queue's callback fills and run_scheduled empties.
    std::mutex mutex;
    std::vector<std::function<void()>> scheduled;
    // The callback keeps a pointer to this Loop, so a Loop must stay where it was made. The tests
    // declare their channels after it, so those close, and may still schedule work, while the Loop
    // is alive.
    std::shared_ptr<DeliveryQueue> queue = std::make_shared<DeliveryQueue>([this](std::function<void()> work) {
        std::lock_guard lock(mutex);
        scheduled.push_back(std::move(work));
    });
    std::vector<std::string> answers;

    std::size_t run_scheduled()
    {
        std::vector<std::function<void()>> work;
        {
            // The jobs are taken out under the lock but run without it: a job that scheduled more
            // work would otherwise lock the mutex twice. Such work waits for the next call and is
            // not in the returned count.
            std::lock_guard lock(mutex);
            work.swap(scheduled);
        }
        for (auto& job : work)
            job();
        return work.size();
    }
    void ask() { queue->wait([this](std::string items) { answers.push_back(std::move(items)); }); }
    // Asks and runs the loop until a batch comes; the batch's items.
    Json take()
    {
        // The answer may come inside ask() when items already wait, or from a scheduled flush, so
        // answers are compared across both. With no new answer the result is a null Json and the
        // request stays with the queue.
        std::size_t before = answers.size();
        ask();
        run_scheduled();
        return answers.size() > before ? Json::parse(answers.back()) : Json();
    }
};

// Whether the thread is blocked (here: in the wait for the page).
bool sleeping(pid_t thread)
{
    // The line reads like "42 (name) S 1 ...". The name may itself hold spaces and brackets, so
    // the state letter is looked for two places after the last closing bracket. A thread that is
    // gone gives an empty line and false.
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

// The number marks a message, so that the expected batches show its place in the order.
Json output(int n) { return Json{{"kind", "output"}, {"n", n}}; }

TEST(DeliveryQueue, DeliversInOrderWithIndicesPerChannelAndSchedulesOneFlushAtATime)
{
    Loop loop;
    auto a = loop.queue->channel(1);
    auto b = loop.queue->channel(2);
    a->send(output(0));
    b->send(output(10));
    loop.queue->push_event("menu", 7, "settings");
    a->send(output(1));
    EXPECT_EQ(loop.run_scheduled(), 0u) << "nothing asks yet";
    // One order holds across channels and events, while "i" counts per channel: channel 1 has 0
    // before the event and 1 after it. The event carries no index.
    EXPECT_EQ(loop.take(), Json::parse(R"([{"c":1,"i":0,"m":{"kind":"output","n":0}},
                                           {"c":2,"i":0,"m":{"kind":"output","n":10}},
                                           {"e":"menu","id":7,"p":"settings"},
                                           {"c":1,"i":1,"m":{"kind":"output","n":1}}])"));

    // A waiting request: the first message schedules one flush, the next ones join it.
    loop.ask();
    a->send(output(2));
    b.reset(); // closing sends the end marker
    // Two items were queued but only one job was scheduled. The end marker takes the channel's
    // next index, here 1 after its single message 0.
    EXPECT_EQ(loop.run_scheduled(), 1u);
    EXPECT_EQ(Json::parse(loop.answers.back()),
              Json::parse(R"([{"c":1,"i":2,"m":{"kind":"output","n":2}},{"c":2,"i":1,"end":true}])"));
}

TEST(DeliveryQueue, BatchesAreBoundedAndTogetherHoldEverything)
{
    // The small messages press on the item bound, the large ones, over 10 million characters
    // together, on the byte bound.
    struct Case {
        const char* name;
        int count;
        std::size_t size;
    } cases[] = {
        {"many small messages", 1300, 10},
        {"a few large ones", 7, 1500 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        auto channel = loop.queue->channel(3);
        for (int i = 0; i < c.count; ++i)
            channel->send(Json(std::string(c.size, 'x')));
        int next = 0;
        // Runs until every index has been seen. As "i" must equal next across batch borders, a
        // lost, doubled or reordered message fails, and the check for an empty batch keeps the
        // loop from running forever.
        while (next < c.count) {
            loop.take();
            const std::string& text = loop.answers.back();
            Json batch = Json::parse(text);
            ASSERT_FALSE(batch.empty());
            EXPECT_LE(batch.size(), DeliveryQueue::batch_items);
            // A batch stops at the first item that reaches the byte bound.
            EXPECT_LT(text.size() - batch.back().dump().size(), DeliveryQueue::batch_bytes);
            for (const auto& item : batch)
                EXPECT_EQ(item["i"], next++);
        }
        EXPECT_EQ(next, c.count);
    }
}

TEST(DeliveryQueue, ANewDocumentGetsNothingOfTheOldOne)
{
    Loop loop;
    auto old_channel = loop.queue->channel(1);
    old_channel->send(output(0));
    loop.ask(); // answered at once with what waits
    loop.ask(); // the old document's next request, still waiting at the change
    // This message and the flush it schedules are both still pending when the document changes, so
    // the flush later runs against the new document's queue.
    old_channel->send_paced(output(1), 100);
    loop.queue->new_document();
    EXPECT_EQ(loop.answers.back(), "[]") << "the old document's waiting request is given up empty";
    EXPECT_EQ(old_channel->unacknowledged(), 0u) << "nothing of the old document waits for the page";

    // Both channels carry number 1, so the number cannot tell them apart: the old object's message
    // and its end marker must be dropped, and the new channel's index starts at 0 again.
    old_channel->send(output(2));
    auto fresh = loop.queue->channel(1); // the new document numbers its channels afresh
    fresh->send(output(3));
    old_channel.reset();
    EXPECT_EQ(loop.take(), Json::parse(R"([{"c":1,"i":0,"m":{"kind":"output","n":3}}])"));
}

TEST(DeliveryQueue, AcknowledgementsCountWhatThePageHasTakenIn)
{
    Loop loop;
    auto channel = loop.queue->channel(5);
    channel->send_paced(output(0), 300);
    channel->send(output(1)); // not paced: counts nothing
    channel->send_paced(output(2), 200);
    EXPECT_EQ(channel->unacknowledged(), 500u);

    // Totals are cumulative for a channel, not amounts to add up. Of the 500 sent, 300 leaves 200;
    // the smaller total and the other channel's change nothing; 900 is cut to 500 and leaves 0.
    struct Step {
        std::uint32_t id;
        std::uint64_t total;
        std::size_t left;
    } steps[] = {
        {5, 300, 200}, {5, 100, 200} /* an older total */, {6, 500, 200} /* another channel */,
        {5, 900, 0} /* more than was sent */,
    };
    for (const auto& step : steps) {
        loop.queue->acknowledge(step.id, step.total);
        EXPECT_EQ(channel->unacknowledged(), step.left) << step.id << " " << step.total;
    }
    // The clamped total does not give credit for what comes later.
    channel->send_paced(output(3), 50);
    // Had 900 been kept, the new total of 550 sent would look fully acknowledged and this would be
    // 0.
    EXPECT_EQ(channel->unacknowledged(), 50u);
    // With a deadline of now the wait only checks the state. The limit is inclusive: 50
    // outstanding satisfies 50 but not 49.
    EXPECT_TRUE(channel->wait_acknowledged(50, std::chrono::steady_clock::now()));
    EXPECT_FALSE(channel->wait_acknowledged(49, std::chrono::steady_clock::now()));
}

TEST(DeliveryQueue, AWaitingSenderGoesOnWhenThePageCatchesUpOrIsGone)
{
    struct Case {
        const char* name;
        std::function<void(Loop&)> release;
    } cases[] = {
        {"the page acknowledges", [](Loop& loop) { loop.queue->acknowledge(9, 1000); }},
        {"a new document", [](Loop& loop) { loop.queue->new_document(); }},
        {"the window closes", [](Loop& loop) { loop.queue->detach(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop;
        auto channel = loop.queue->channel(9);
        // 1000 outstanding against the limit of 10 below makes the sender block until it is
        // released.
        channel->send_paced(output(0), 1000);
        // Atomic because it is read while the sender runs; caught_up and returned are plain and
        // are read only after the join.
        std::atomic<pid_t> waiting{0};
        bool caught_up = false;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        std::chrono::steady_clock::time_point returned;
        std::thread sender([&] {
            waiting = ::gettid();
            caught_up = channel->wait_acknowledged(10, deadline);
            returned = std::chrono::steady_clock::now();
        });
        // Releasing before the sender sleeps would let it find the condition already met, and a
        // missing wake-up would go unnoticed.
        while (!waiting || !sleeping(waiting))
            std::this_thread::yield();
        c.release(loop);
        sender.join();
        EXPECT_TRUE(caught_up);
        // A sender that was never notified could still find the condition true when its time ran
        // out, so the result alone proves nothing and the time of return is checked too.
        EXPECT_LT(returned, deadline) << "the sender was not woken";
        EXPECT_EQ(channel->unacknowledged(), 0u);
    }
}

TEST(DeliveryQueue, AClosedWindowHoldsNothing)
{
    Loop loop;
    auto channel = loop.queue->channel(1);
    loop.ask();
    channel->send(output(0));
    // Answers the waiting request with an empty batch, though a message was queued and its flush
    // scheduled but not yet run.
    loop.queue->detach();
    EXPECT_EQ(loop.answers.back(), "[]");
    channel->send(output(1));
    loop.run_scheduled();
    // Counted after the leftover jobs have run, so that only an answer to the next request could
    // change it. That request must get none, not even an empty batch.
    std::size_t answered = loop.answers.size();
    loop.ask();
    loop.run_scheduled();
    EXPECT_EQ(loop.answers.size(), answered) << "nothing is held for a page that is gone";
}

} // namespace
