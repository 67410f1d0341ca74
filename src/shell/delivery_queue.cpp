/*
 * Turns channel messages and events into JSON text, keeps them in one deque and hands them to the
 * page's waiting request as an array. Channel messages come in through a QueueSink, whose Flow
 * supplies their index and pace; events join the same deque without an index. An item that finds a
 * request waiting schedules a flush, while a request that arrives flushes at once. Answers are
 * moved out under the mutex and called after it is released. Sinks that outlive their document
 * keep working, but the document number in their Flow no longer matches and their messages are
 * dropped.
 */
#include "shell/delivery_queue.h"

#include <algorithm>

namespace korvo_studio_shell {

using korvo_studio_lib::Json;

// Guarded by the queue's lock.
struct DeliveryQueue::Flow {
    std::uint32_t id;
    std::uint64_t document;
    std::uint64_t next_index = 0;
    std::uint64_t sent = 0;         // paced amount sent, from the start
    std::uint64_t acknowledged = 0; // never more than sent
};

class QueueSink : public korvo_studio_lib::EventSink {
public:
    QueueSink(std::shared_ptr<DeliveryQueue> queue, std::shared_ptr<DeliveryQueue::Flow> flow)
        : queue_(std::move(queue)), flow_(std::move(flow))
    {
    }
    // Releasing the last reference to the channel is what ends it: the page gets an "end" item
    // after the last message.
    ~QueueSink() override { queue_->close_channel(flow_); }
    void send(Json message) override { queue_->push_channel_message(*flow_, &message, 0); }
    void send_paced(Json message, std::size_t amount) override
    {
        queue_->push_channel_message(*flow_, &message, amount);
    }
    std::size_t unacknowledged() override { return queue_->unacknowledged(*flow_); }
    bool wait_acknowledged(std::size_t limit, std::chrono::steady_clock::time_point until) override
    {
        return queue_->wait_acknowledged(*flow_, limit, until);
    }

private:
    std::shared_ptr<DeliveryQueue> queue_;
    std::shared_ptr<DeliveryQueue::Flow> flow_;
};

void DeliveryQueue::detach()
{
    drop([this] { attached_ = false; });
}

void DeliveryQueue::new_document()
{
    drop([this] { ++document_; });
}

std::uint64_t DeliveryQueue::document()
{
    std::lock_guard lock(mutex_);
    return document_;
}

void DeliveryQueue::wait(Answer answer)
{
    Answer previous;
    {
        std::lock_guard lock(mutex_);
        // Only one request can wait. An earlier one is answered with an empty array instead of
        // being left open.
        previous = std::exchange(waiting_, std::move(answer));
    }
    if (previous)
        previous("[]");
    flush();
}

korvo_studio_lib::Channel DeliveryQueue::channel(std::uint32_t id)
{
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(mutex_);
        flow = std::make_shared<Flow>(Flow{id, document_});
        flows_[id] = flow;
    }
    return std::make_shared<QueueSink>(shared_from_this(), std::move(flow));
}

void DeliveryQueue::push_event(std::string_view event, std::uint64_t listener, const Json& payload)
{
    std::lock_guard lock(mutex_);
    push_locked("{\"e\":" + Json(event).dump() + ",\"id\":" + std::to_string(listener) +
                ",\"p\":" + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "}");
}

void DeliveryQueue::acknowledge(std::uint32_t id, std::uint64_t total)
{
    {
        std::lock_guard lock(mutex_);
        auto found = flows_.find(id);
        if (found == flows_.end())
            return;
        Flow& flow = *found->second;
        // Keeps acknowledged from moving back or passing sent, so the unsigned subtractions
        // elsewhere cannot wrap. With sent 100 and acknowledged 40, a total of 30 leaves 40 and a
        // total of 250 gives 100.
        flow.acknowledged = std::max(flow.acknowledged, std::min(total, flow.sent));
    }
    acknowledged_.notify_all();
}

// Clears what is pending, forgets the channels and gives up the waiting request (which still gets
// an empty batch), after the change made under the lock; a sender waiting for the page stops.
void DeliveryQueue::drop(const std::function<void()>& change)
{
    Answer waiting;
    {
        std::lock_guard lock(mutex_);
        change();
        items_.clear();
        flows_.clear();
        waiting = std::move(waiting_);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly for
        // later tests of waiting_.
        waiting_ = nullptr;
    }
    acknowledged_.notify_all();
    if (waiting)
        waiting("[]");
}

// Assigns the channel's next index and queues the item under one lock, so indices follow the
// order in which messages were sent.
void DeliveryQueue::push_channel_message(Flow& flow, const Json* message, std::size_t amount)
{
    std::lock_guard lock(mutex_);
    if (flow.document != document_)
        return;
    std::string item = "{\"c\":" + std::to_string(flow.id) + ",\"i\":" + std::to_string(flow.next_index++);
    if (message)
        item += ",\"m\":" + message->dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
    else
        item += ",\"end\":true}";
    flow.sent += amount;
    push_locked(std::move(item));
}

void DeliveryQueue::close_channel(const std::shared_ptr<Flow>& flow)
{
    push_channel_message(*flow, nullptr, 0);
    std::lock_guard lock(mutex_);
    // The page may have opened the same id again; comparing the pointers keeps the newer flow in
    // the map.
    if (auto found = flows_.find(flow->id); found != flows_.end() && found->second == flow)
        flows_.erase(found);
}

std::size_t DeliveryQueue::unacknowledged(const Flow& flow)
{
    std::lock_guard lock(mutex_);
    if (!attached_ || flow.document != document_)
        return 0;
    return static_cast<std::size_t>(flow.sent - flow.acknowledged);
}

bool DeliveryQueue::wait_acknowledged(const Flow& flow, std::size_t limit, std::chrono::steady_clock::time_point until)
{
    std::unique_lock lock(mutex_);
    return acknowledged_.wait_until(lock, until, [&] {
        // Detaching or a new document also ends the wait with true, so true does not prove that
        // the page took anything in. False means the time ran out above the limit.
        return !attached_ || flow.document != document_ || flow.sent - flow.acknowledged <= limit;
    });
}

void DeliveryQueue::push_locked(std::string item)
{
    if (!attached_)
        return;
    items_.push_back(std::move(item));
    // Without a waiting request nothing is scheduled, because wait() flushes by itself.
    if (scheduled_ || !waiting_)
        return;
    scheduled_ = true;
    schedule_([self = shared_from_this()] { self->flush(); });
}

void DeliveryQueue::flush()
{
    std::string items = "[";
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the early return, or no later push could schedule a flush again.
        scheduled_ = false;
        if (!waiting_ || items_.empty())
            return;
        answer = std::move(waiting_);
        waiting_ = nullptr;
        std::size_t count = 0;
        // The size is tested before an item is added, so an item larger than batch_bytes still
        // goes out. Of 600 small items, 512 go now and 88 stay for the next request.
        while (!items_.empty() && count < batch_items && items.size() < batch_bytes) {
            if (count++)
                items += ',';
            items += items_.front();
            items_.pop_front();
        }
    }
    items += "]";
    answer(std::move(items));
}

} // namespace korvo_studio_shell
