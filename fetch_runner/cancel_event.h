#pragma once

// The cancel event that a setup program creates for quorvane-fetch, as every one of ours does.

#include <string>

#include "platform/unique_handle.h"

namespace quorvane::runner {

struct CancelEvent {
    EventHandle event;
    std::wstring name;
};

// A new manual-reset event under a fresh random name, which only SYSTEM and Administrators may
// open or signal; or an empty handle and `failure` in plain words. A name that is taken (by an
// event, which CreateEventW would join, by another kind of object, or one we may not open) is
// never used: another name is tried. `firstName`, when given, is the first name tried.
CancelEvent createCancelEvent(std::string& failure, const std::wstring& firstName = {});

}  // namespace quorvane::runner
