/*
 * Runs the WebSocket upgrade and the open connection on asynchronous WinHTTP handles, turning
 * callback notifications into blocking calls. Each handle carries a heap Holder, a shared_ptr to
 * an AsyncContext, as its context value. asyncCallback marks the matching Completion slot done
 * under the context's lock, wakes every waiter, and deletes the Holder once the handle is closing.
 * performHandshake sends the upgrade request, waits for the send and then for the headers, demands
 * status 101, and hands the upgraded socket with a fresh context to WinWebSocket. There send,
 * receive and close each start one operation under handleLock_ and wait on the context outside it,
 * so close can always take the handle and wake them.
 */
#include "net/winhttp_async_win.h"

#include <chrono>
#include <string_view>

namespace vornet {

namespace win {

// WebSocket status code for a normal closure, sent by close() in the shutdown frame.
constexpr USHORT kNormalClosure = 1000;
// How long close() lets the closing frame go out before the handle is torn down.
constexpr auto kShutdownGrace = std::chrono::milliseconds(1000);

namespace {

using Holder = std::shared_ptr<AsyncContext>;

// One receive fills at most this many bytes; a longer message arrives as fragments that receive()
// joins through its assembler.
constexpr std::size_t kReceiveChunk = 65536;
// WinHTTP's operation-cancelled code, reported when a failure carries no code of its own or the
// handle closes before a slot completes, so a failed slot never reads as success.
constexpr DWORD kCodeCancelled = 12017;
constexpr DWORD kCodeTimeout = 12002;

// Fills the slot and clears pending under the context lock, then wakes every waiter; the notify
// comes after the lock is released, and each waiter rechecks its own predicate.
void complete(AsyncContext& context, Completion& slot, DWORD error, DWORD bytes = 0, int bufferType = 0) {
    {
        std::lock_guard<std::mutex> lock(context.lock);
        slot.pending = false;
        slot.done = true;
        slot.error = error;
        slot.bytes = bytes;
        slot.bufferType = bufferType;
    }
    context.changed.notify_all();
}

void CALLBACK asyncCallback(HINTERNET handle, DWORD_PTR value, DWORD status, LPVOID info, DWORD infoLength) {
    // A handle whose context value was never set, or was set to zero, has no Holder, so its
    // notifications are ignored.
    if (value == 0) {
        return;
    }
    auto* holder = reinterpret_cast<Holder*>(value);
    AsyncContext& context = **holder;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
            // Only a pinned handshake has a PinCheck; the check runs before any request bytes go
            // out on the connection.
            if (context.pin) {
                runPinCheck(handle, *context.pin);
            }
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            complete(context, context.sendRequest, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            complete(context, context.headers, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            // A read completion is only trusted on a socket context and when the info block is
            // large enough to hold a WINHTTP_WEB_SOCKET_STATUS.
            if (context.socket && info && infoLength >= sizeof(WINHTTP_WEB_SOCKET_STATUS)) {
                auto* result = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
                complete(context, context.receive, 0, result->dwBytesTransferred, result->eBufferType);
            }
            break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            if (context.socket) {
                complete(context, context.write, 0);
            }
            break;
        case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
            complete(context, context.shutdown, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            if (!info) {
                break;
            }
            if (context.socket) {
                auto* result = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
                // An error of 0 is mapped to the cancelled code, so a failed operation never
                // completes its slot with error 0.
                DWORD error = result->AsyncResult.dwError ? result->AsyncResult.dwError : kCodeCancelled;
                switch (result->Operation) {
                    case WINHTTP_WEB_SOCKET_SEND_OPERATION:
                        complete(context, context.write, error);
                        break;
                    case WINHTTP_WEB_SOCKET_RECEIVE_OPERATION:
                        complete(context, context.receive, error);
                        break;
                    case WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION:
                        complete(context, context.shutdown, error);
                        break;
                    default:
                        break;
                }
            } else {
                auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
                DWORD error = result->dwError ? result->dwError : kCodeCancelled;
                // Only the send and the header wait have slots on a request handle; errors from
                // any other API are dropped.
                if (result->dwResult == API_SEND_REQUEST) {
                    complete(context, context.sendRequest, error);
                } else if (result->dwResult == API_RECEIVE_RESPONSE) {
                    complete(context, context.headers, error);
                }
            }
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            {
                std::lock_guard<std::mutex> lock(context.lock);
                // Setting handleClosing releases every waiter whatever slot it waits on, since no
                // further completion will come for this handle.
                context.handleClosing = true;
            }
            context.changed.notify_all();
            // The Holder's shared_ptr is dropped here; the AsyncContext itself may live on, for
            // instance through WinWebSocket::context_.
            delete holder;  // last notification for this handle
            break;
        }
        default:
            break;
    }
}

// Waits until `slot` completes, the handle goes away or the deadline passes; false on the last.
bool awaitCompletion(AsyncContext& context, Completion& slot, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(context.lock);
    // Returns false only when the limit expires with the slot not done and the handle still open;
    // an early wake through handleClosing returns true, so callers must still check slot.done.
    return context.changed.wait_for(lock, limit, [&] { return slot.done || context.handleClosing; });
}

// Bound on one handshake step beyond WinHTTP's own time-outs, which should fire first.
std::chrono::milliseconds handshakeLimit(const HttpRequest& request) {
    // Twice the request time-out plus five seconds: for timeoutMs 10000 each step may wait 25000
    // ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(request.timeoutMs) * 2 + 5000);
}

}  // namespace

std::optional<TransportFailure> attachAsyncContext(HINTERNET handle, const std::shared_ptr<AsyncContext>& context) {
    // The callback is installed before the context value, so no notification can arrive with a
    // Holder that is not yet set.
    if (WinHttpSetStatusCallback(handle, asyncCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        return TransportFailure{describeError(GetLastError())};
    }
    auto* holder = new Holder(context);
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof(value))) {
        // The error text is taken before the Holder is deleted; no notification has it yet, since
        // the context value was never set.
        TransportFailure failure{describeError(GetLastError())};
        delete holder;
        return failure;
    }
    return std::nullopt;
}

TransportResult<std::unique_ptr<WebSocketConnection>> performHandshake(const HttpRequest& request,
                                                                       WinHttpHandle& requestHandle, bool pinned,
                                                                       VerifiedPairs& verified) {
    auto context = std::make_shared<AsyncContext>(false);
    if (pinned) {
        // The PinCheck keeps a reference, so it points at this copy owned by the context, which
        // the callback can reach as long as the Holder lives, rather than at the caller's request.
        context->request = request;
        context->pin = std::make_unique<PinCheck>(context->request);
    }
    PinCheck* check = context->pin.get();
    // The body is copied into the context so the buffer handed to the asynchronous send stays
    // alive until it completes.
    context->body = request.body;
    HINTERNET h = requestHandle.get();
    if (auto failure = attachAsyncContext(h, context)) {
        requestHandle.reset();
        return *failure;
    }

    WideString headers = headerBlock(request);
    DWORD bodySize = static_cast<DWORD>(context->body.size());
    void* body = context->body.empty() ? WINHTTP_NO_REQUEST_DATA : context->body.data();
    DWORD_PTR value = 0;
    DWORD valueSize = sizeof(value);
    // The request handle's own context value, the Holder set above, is passed again to
    // WinHttpSendRequest so the callback keeps receiving it; a zero there would make the callback
    // ignore this handle.
    WinHttpQueryOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &value, &valueSize);
    // pending is set before the send starts, since the completion may arrive on another thread
    // before WinHttpSendRequest returns.
    context->sendRequest.pending = true;
    BOOL sent = WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide(headers),
                                   headers.empty() ? 0 : static_cast<DWORD>(-1L), body, bodySize, bodySize, value);
    DWORD error = sent ? 0 : GetLastError();
    if (sent) {
        if (!awaitCompletion(*context, context->sendRequest, handshakeLimit(request))) {
            closeRequest(requestHandle, check);
            return TransportFailure{describeError(kCodeTimeout)};
        }
        std::lock_guard<std::mutex> lock(context->lock);
        // A wake through handleClosing leaves the slot not done, which counts as cancelled.
        error = context->sendRequest.done ? context->sendRequest.error : kCodeCancelled;
        sent = error == 0;
    }
    // judgeSend combines the send outcome with the pin check; a verdict means the handshake ends
    // here.
    if (auto verdict = judgeSend(request, sent != FALSE, error, check, verified)) {
        closeRequest(requestHandle, check);
        return *verdict;
    }

    context->headers.pending = true;
    if (!WinHttpReceiveResponse(h, nullptr)) {
        TransportFailure failure = sendFailure(GetLastError());
        closeRequest(requestHandle, check);
        return failure;
    }
    if (!awaitCompletion(*context, context->headers, handshakeLimit(request))) {
        closeRequest(requestHandle, check);
        return TransportFailure{describeError(kCodeTimeout)};
    }
    {
        std::lock_guard<std::mutex> lock(context->lock);
        error = context->headers.done ? context->headers.error : kCodeCancelled;
    }
    if (error != 0) {
        closeRequest(requestHandle, check);
        return sendFailure(error);
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        TransportFailure failure{describeError(GetLastError())};
        closeRequest(requestHandle, check);
        return failure;
    }
    // Only 101 Switching Protocols completes an upgrade; any other status ends with its number in
    // the failure text.
    if (status != 101) {
        closeRequest(requestHandle, check);
        return TransportFailure{"upgrade refused (HTTP " + std::to_string(status) + ")"};
    }

    // The socket gets its own context with a receive buffer of kReceiveChunk bytes; the request
    // context ends with the request handle.
    auto socketContext = std::make_shared<AsyncContext>(true);
    socketContext->receiveBuffer.resize(kReceiveChunk);
    auto* holder = new Holder(socketContext);
    WinHttpHandle socket(WinHttpWebSocketCompleteUpgrade(h, reinterpret_cast<DWORD_PTR>(holder)));
    if (!socket) {
        TransportFailure failure{describeError(GetLastError())};
        // The Holder is freed here only because no socket handle exists to deliver HANDLE_CLOSING
        // for it.
        delete holder;
        closeRequest(requestHandle, check);
        return failure;
    }
    // The socket handle inherits the request's callback; installing it again costs nothing
    // and does not rely on that inheritance.
    WinHttpSetStatusCallback(socket.get(), asyncCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    DWORD noTimeout = 0;
    // A zero receive time-out keeps a quiet connection open; receive() ends only through close, a
    // close frame or an error.
    WinHttpSetOption(socket.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &noTimeout, sizeof(noTimeout));
    // The request handle is no longer needed once the socket exists, and closing it releases its
    // own Holder.
    closeRequest(requestHandle, check);
    return std::make_unique<WinWebSocket>(std::move(socket), std::move(socketContext));
}

}  // namespace win

WinWebSocket::WinWebSocket(win::WinHttpHandle socket, std::shared_ptr<win::AsyncContext> context)
    : handle_(std::move(socket)), context_(std::move(context)) {}

// close() is idempotent: after an explicit close the handle is empty and this second call returns
// early.
WinWebSocket::~WinWebSocket() { close(); }

bool WinWebSocket::send(const std::string& text) {
    // sendLock_ keeps one write in flight, since the context has a single write slot and a single
    // sendBuffer.
    std::lock_guard<std::mutex> sending(sendLock_);
    win::AsyncContext& context = *context_;
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        if (!handle_ || finished_) {
            return false;
        }
        {
            std::lock_guard<std::mutex> state(context.lock);
            // The text is copied into the context because the asynchronous send reads it after
            // this call returns.
            context.sendBuffer = text;
            context.write = {};
            context.write.pending = true;
        }
        DWORD error = WinHttpWebSocketSend(handle_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                           context.sendBuffer.data(), static_cast<DWORD>(context.sendBuffer.size()));
        // ERROR_IO_PENDING means the send started and will complete through the callback.
        if (error != NO_ERROR && error != ERROR_IO_PENDING) {
            return false;
        }
    }
    std::unique_lock<std::mutex> state(context.lock);
    // No time-out here: the wait ends with the write completion, close() from another thread, or
    // the handle closing.
    context.changed.wait(state, [&] { return context.write.done || context.closedLocally || context.handleClosing; });
    // True only when the write completed with no error; a wake by close or handle closing returns
    // false.
    return context.write.done && context.write.error == 0;
}

std::optional<std::string> WinWebSocket::receive() {
    win::AsyncContext& context = *context_;
    TextMessageAssembler assembler;
    for (;;) {
        {
            // The receive is only started under the lock; the wait below is outside it, so
            // close() from another thread always gets through and wakes the wait at once.
            std::lock_guard<std::mutex> lock(handleLock_);
            if (!handle_) {
                return std::nullopt;
            }
            {
                std::lock_guard<std::mutex> state(context.lock);
                context.receive = {};
                context.receive.pending = true;
            }
            DWORD error = WinHttpWebSocketReceive(handle_.get(), context.receiveBuffer.data(),
                                                  static_cast<DWORD>(context.receiveBuffer.size()), nullptr, nullptr);
            if (error != NO_ERROR && error != ERROR_IO_PENDING) {
                // A receive that cannot start ends the connection, so later sends return false at
                // once.
                finished_ = true;
                return std::nullopt;
            }
        }
        std::optional<std::string> message;
        {
            std::unique_lock<std::mutex> state(context.lock);
            context.changed.wait(state,
                                 [&] { return context.receive.done || context.closedLocally || context.handleClosing; });
            // A local close ends receive even if a completion arrived in the same moment.
            if (!context.receive.done || context.receive.error != 0 || context.closedLocally) {
                finished_ = true;
                return std::nullopt;
            }
            std::string_view data(context.receiveBuffer.data(), context.receive.bytes);
            switch (context.receive.bufferType) {
                case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
                case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
                    // Binary frames go through the assembler, but its result is not kept; only a
                    // completed text message ends the loop.
                    assembler.add(TextMessageAssembler::Frame::Binary, data,
                                  context.receive.bufferType == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE);
                    break;
                case WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE:
                    assembler.add(TextMessageAssembler::Frame::Text, data, false);
                    break;
                case WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE:
                    message = assembler.add(TextMessageAssembler::Frame::Text, data, true);
                    break;
                // Any other buffer type marks the connection finished and ends receive with
                // nothing.
                default:  // a close frame
                    finished_ = true;
                    return std::nullopt;
            }
        }
        if (message) {
            return message;
        }
    }
}

void WinWebSocket::close() {
    win::WinHttpHandle handle;
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        // The handle is moved out under handleLock_, so a send or receive that starts later sees
        // it empty, and one already starting finishes its call first.
        handle = std::move(handle_);
    }
    win::AsyncContext& context = *context_;
    {
        std::lock_guard<std::mutex> state(context.lock);
        // closedLocally is set before shutdown so waiting send and receive calls wake at once and
        // return failure.
        context.closedLocally = true;
    }
    context.changed.notify_all();
    if (!handle) {
        return;
    }
    {
        std::lock_guard<std::mutex> state(context.lock);
        context.shutdown = {};
    }
    DWORD error = WinHttpWebSocketShutdown(handle.get(), win::kNormalClosure, nullptr, 0);
    if (error == ERROR_IO_PENDING || error == NO_ERROR) {
        std::unique_lock<std::mutex> state(context.lock);
        // The shutdown frame gets at most kShutdownGrace to go out; after that the handle is
        // closed regardless.
        context.changed.wait_for(state, win::kShutdownGrace, [&] { return context.shutdown.done || context.handleClosing; });
    }
    // Closing the handle leads to HANDLE_CLOSING, which deletes the socket's Holder.
    handle.reset();
}

}  // namespace vornet
