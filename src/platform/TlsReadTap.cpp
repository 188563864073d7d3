#include "platform/TlsReadTap.h"

#include "platform/TlsReadTapDispatch.h"

namespace qm::platform {

namespace {
thread_local TlsReadScope* t_innermost = nullptr;
thread_local bool t_ownReads = false;

template <typename Call>
void toEveryScope(Call call) noexcept {
    if (t_ownReads) {
        return;
    }
    for (TlsReadScope* s = t_innermost; s != nullptr; s = s->outer()) {
        call(s->observer());
    }
}
}  // namespace

TlsReadScope::TlsReadScope(TlsReadObserver& observer) : m_observer(observer), m_outer(t_innermost) {
    t_innermost = this;
}

TlsReadScope::~TlsReadScope() {
    t_innermost = m_outer;
}

OwnReadScope::OwnReadScope() : m_outer(t_ownReads) {
    t_ownReads = true;
}

OwnReadScope::~OwnReadScope() {
    t_ownReads = m_outer;
}

void tlsBeforeRead() noexcept {
    toEveryScope([](TlsReadObserver& o) { o.beforeRead(); });
}

void tlsDecrypted(const void* data, long size) noexcept {
    if (size <= 0) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    toEveryScope([&](TlsReadObserver& o) { o.decrypted(bytes, static_cast<std::size_t>(size)); });
}

void socketReceived(const void* data, long size) noexcept {
    if (size <= 0 || t_innermost == nullptr) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    toEveryScope([&](TlsReadObserver& o) { o.received(bytes, static_cast<std::size_t>(size)); });
}

void tlsHandshakeEnded(int result) noexcept {
    toEveryScope([&](TlsReadObserver& o) { o.handshakeEnded(result); });
}

}  // namespace qm::platform
