// The latest status document, handed from the watch loop's thread to readers on other
// threads (an HTTP listener answers probes while the loop is blocked in git). Publishing and
// reading copy plain C++ values under a mutex; neither needs the GIL.
#pragma once

#include <mutex>
#include <optional>

#include "ops/status/schema.h"

namespace shipwarden::status {

class Published {
public:
    void publish(const Document& doc) {
        std::lock_guard lock(mutex_);
        latest_ = doc;
    }
    // A copy of the latest document, or nothing before the first one.
    std::optional<Document> latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Document> latest_;
};

}  // namespace shipwarden::status
