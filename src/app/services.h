// What the application hands down to its handlers and background tasks
// instead of process-wide state. The App owns the one of the process; a test
// makes its own, fresh each time, so tests share nothing through it.
#pragma once

#include "cluster/settings.h"
#include "sse/hub.h"
#include "sync/engine_context.h"
#include "sync/realtime.h"
#include "web/sanitized_bodies.h"

#include <memory>

namespace quillmar::app {

struct Services {
    // This node's role and shard, fixed for the life of the process.
    cluster::ClusterConfig cluster;
    // The node's event hub. Shared: the routes that publish or stream keep it
    // for as long as they live, which may be past the App.
    std::shared_ptr<sse::Hub> hub = std::make_shared<sse::Hub>();
    // What the mail engine publishes into: the hub, each new message with its
    // list row's markup. The engine holds it weakly.
    sync::EventSinkRef engineEvents;
    // The mail engine's shared state: its events go to the hub, its progress
    // tracker and per-user locks are the process's only ones, and its task
    // group is the application's, where every long-running task runs.
    sync::EngineContext engine;
    // The real-time loops on a node that runs them; null on a web node.
    std::shared_ptr<sync::IdleRegistry> idle;
    // The safe forms of message bodies the message view made, for its next
    // views of them.
    std::shared_ptr<web::SanitizedBodies> bodies = std::make_shared<web::SanitizedBodies>();
};

}  // namespace quillmar::app
