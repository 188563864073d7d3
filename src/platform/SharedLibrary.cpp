#include "platform/SharedLibrary.h"

#include <utility>

namespace qm::platform {

// Moving hands the handle over; the one left behind closes whatever it held before.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    std::swap(m_handle, other.m_handle);
    return *this;
}

}  // namespace qm::platform
