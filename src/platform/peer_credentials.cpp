#include "platform/peer_credentials.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/unique_fd.hpp"

namespace zorla::platform {

namespace {

constexpr std::string_view k_peer_not_found = "peer socket not found";

/// One end of the connection as the diagnostics request wants it.
struct End {
    std::uint16_t port_network_order = 0;
    std::uint32_t address[4] = {};
};

End end_of(const asio::ip::tcp::endpoint& endpoint) {
    End end;
    end.port_network_order = htons(endpoint.port());
    if (endpoint.address().is_v4()) {
        const auto bytes = endpoint.address().to_v4().to_bytes();
        std::memcpy(end.address, bytes.data(), bytes.size());
    } else {
        const auto bytes = endpoint.address().to_v6().to_bytes();
        std::memcpy(end.address, bytes.data(), bytes.size());
    }
    return end;
}

/// The diagnostics socket of the calling thread, opened on first use and
/// again after a failure, with the buffers of its batches.
struct DiagnosticsSocket {
    UniqueFd fd;
    std::uint32_t sequence = 0;
    std::vector<char> answers;
    std::vector<mmsghdr> headers;
    std::vector<iovec> pieces;
};
thread_local DiagnosticsSocket t_diagnostics;

/// Room for one answer: an `inet_diag_msg` with its few attributes, or an
/// error with the request it answers.
constexpr std::size_t k_answer_room = 1024;
/// Room the kernel may fill with answers before the socket is read: a whole
/// batch of them, with room to spare.
constexpr int k_receive_buffer = 1 << 20;

struct DiagnosticsRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

DiagnosticsRequest request_for(const AcceptedConnection& accepted, std::uint32_t sequence) {
    const End local = end_of(accepted.local);
    const End peer = end_of(accepted.peer);
    DiagnosticsRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = static_cast<std::uint8_t>(accepted.local.protocol().family());
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    // The socket looked up is the peer's: its own (source) end is the
    // connection's remote one.
    request.body.id.idiag_sport = peer.port_network_order;
    request.body.id.idiag_dport = local.port_network_order;
    std::memcpy(request.body.id.idiag_src, peer.address, sizeof peer.address);
    std::memcpy(request.body.id.idiag_dst, local.address, sizeof local.address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

/// What one message of the kernel says of the connection it answers.
Result<std::uint32_t> answer_of(const nlmsghdr& message) {
    if (message.nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(&message));
        if (failure->error == -ENOENT) return Error::message(std::string(k_peer_not_found));
        return Error::os(failure->error < 0 ? -failure->error : EPROTO);
    }
    if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY || message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return Error::os(EPROTO);
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
    // A socket whose process has let go of it (closed, now only finishing
    // the connection) has no inode; its uid is then not the user who sent
    // the request (a finished connection shows 0).
    if (found->idiag_inode == 0) return Error::message(std::string(k_peer_not_found));
    return found->idiag_uid;
}

/// Sends one look-up per connection in a single message and reads the
/// answers, as many per read as there are; fills `answers[i]` for each
/// connection answered. The system error of the send or of a read.
Result<void> ask(DiagnosticsSocket& diagnostics, std::span<const AcceptedConnection> connections,
                 std::vector<std::optional<Result<std::uint32_t>>>& answers) {
    const std::uint32_t first = diagnostics.sequence + 1;
    diagnostics.sequence += static_cast<std::uint32_t>(connections.size());
    std::vector<DiagnosticsRequest> requests;
    requests.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        requests.push_back(request_for(connections[i], first + static_cast<std::uint32_t>(i)));
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(diagnostics.fd.get(), requests.data(), requests.size() * sizeof(DiagnosticsRequest),
                                      0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent >= 0) break;
        if (errno != EINTR) return Error::os(errno);
    }

    // The kernel answers while it takes the requests, so the answers are
    // waiting by now, each a datagram of its own; an answer to an earlier,
    // abandoned request is passed over.
    const std::size_t count = connections.size();
    diagnostics.answers.resize(count * k_answer_room);
    diagnostics.headers.resize(count);
    diagnostics.pieces.resize(count);
    std::size_t unanswered = count;
    while (unanswered > 0) {
        for (std::size_t i = 0; i < unanswered; ++i) {
            diagnostics.pieces[i] = iovec{diagnostics.answers.data() + i * k_answer_room, k_answer_room};
            diagnostics.headers[i] = mmsghdr{};
            diagnostics.headers[i].msg_hdr.msg_iov = &diagnostics.pieces[i];
            diagnostics.headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int received = ::recvmmsg(diagnostics.fd.get(), diagnostics.headers.data(),
                                        static_cast<unsigned int>(unanswered), MSG_DONTWAIT, nullptr);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return Error::os(errno);
        }
        for (int datagram = 0; datagram < received; ++datagram) {
            unsigned int length = diagnostics.headers[static_cast<std::size_t>(datagram)].msg_len;
            const char* bytes = diagnostics.answers.data() + static_cast<std::size_t>(datagram) * k_answer_room;
            for (auto* message = reinterpret_cast<const nlmsghdr*>(bytes); NLMSG_OK(message, length);
                 message = NLMSG_NEXT(message, length)) {
                const std::uint32_t index = message->nlmsg_seq - first;
                if (index >= count || answers[index]) continue;
                answers[index] = answer_of(*message);
                --unanswered;
            }
        }
    }
    return {};
}

/// `ask` on this thread's diagnostics socket, opened when it is not. A
/// socket that failed or left answers missing is not trusted with the next
/// look-up: it is closed.
Result<void> ask_on_this_thread(std::span<const AcceptedConnection> connections,
                                std::vector<std::optional<Result<std::uint32_t>>>& answers) {
    DiagnosticsSocket& diagnostics = t_diagnostics;
    if (!diagnostics.fd.valid()) {
        diagnostics.fd = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!diagnostics.fd.valid()) return Error::os(errno);
        // Beyond the system's maximum this is refused, and the default room
        // (which holds a batch of the usual size) has to do.
        ::setsockopt(diagnostics.fd.get(), SOL_SOCKET, SO_RCVBUF, &k_receive_buffer, sizeof k_receive_buffer);
    }
    auto asked = ask(diagnostics, connections, answers);
    if (!asked.ok() || std::any_of(answers.begin(), answers.end(), [](const auto& a) { return !a; })) {
        diagnostics.fd.reset();
    }
    return asked;
}

}  // namespace

std::vector<Result<std::uint32_t>> tcp_peer_uids(std::span<const AcceptedConnection> connections) {
    if (connections.empty()) return {};
    std::vector<std::optional<Result<std::uint32_t>>> answers(connections.size());
    Result<void> asked = ask_on_this_thread(connections, answers);
    std::vector<Result<std::uint32_t>> uids;
    uids.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        // What the batch left unanswered (its answers did not all fit) is
        // asked again on its own.
        if (!answers[i] && connections.size() > 1) {
            std::vector<std::optional<Result<std::uint32_t>>> single(1);
            asked = ask_on_this_thread(connections.subspan(i, 1), single);
            answers[i] = std::move(single[0]);
        }
        if (answers[i]) {
            uids.push_back(std::move(*answers[i]));
        } else {
            uids.push_back(asked.ok() ? Error::os(EAGAIN) : asked.error());
        }
    }
    return uids;
}

}  // namespace zorla::platform
