#include "platform/posix/base/kernel_object.h"

#include <cstdlib>

using namespace quorvane::layer;

BOOL CloseHandle(HANDLE handle) {
    auto* object = objectOf<KernelObject>(handle);
    if (object == nullptr) {
        return FALSE;
    }
    delete object;
    return TRUE;
}

// Memory that the layer hands out to be freed with LocalFree or CoTaskMemFree comes from malloc.
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

void CoTaskMemFree(LPVOID memory) {
    std::free(memory);
}
