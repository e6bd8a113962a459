// zentrova_ping_probe WINDOW [TIMEOUT_MS]: pings WINDOW the way a window manager does
// (_NET_WM_PING, which the client must send back to the root window) and tells whether the
// answer came in time. Exit status: 0 answered, 1 no answer within TIMEOUT_MS (default 2000),
// 2 usage or display error. For the desktop test of the window.
#include <xcb/xcb.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

xcb_atom_t Atom(xcb_connection_t* Connection, const char* Name) {
    const auto Cookie = xcb_intern_atom(Connection, 0, std::uint16_t(std::strlen(Name)), Name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> Reply(
        xcb_intern_atom_reply(Connection, Cookie, nullptr), &std::free);
    return Reply ? Reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

bool IsAnswer(const xcb_generic_event_t* Event, xcb_window_t Root, xcb_atom_t Protocols,
              xcb_atom_t Ping, std::uint32_t Stamp) {
    if ((Event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* Message = reinterpret_cast<const xcb_client_message_event_t*>(Event);
    return Message->window == Root && Message->type == Protocols &&
           Message->data.data32[0] == Ping && Message->data.data32[1] == Stamp;
}

} // namespace

int main(int Argc, char** Argv) {
    if (Argc < 2) {
        std::fprintf(stderr, "usage: zentrova_ping_probe WINDOW [TIMEOUT_MS]\n");
        return 2;
    }
    const auto Window = xcb_window_t(std::stoul(Argv[1], nullptr, 0));
    const int TimeoutMs = Argc > 2 ? std::stoi(Argv[2]) : 2000;

    int ScreenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> Connection(
        xcb_connect(nullptr, &ScreenNumber), &xcb_disconnect);
    if (xcb_connection_has_error(Connection.get())) {
        std::fprintf(stderr, "zentrova_ping_probe: cannot open the display\n");
        return 2;
    }
    auto Screens = xcb_setup_roots_iterator(xcb_get_setup(Connection.get()));
    for (int K = 0; K < ScreenNumber; ++K)
        xcb_screen_next(&Screens);
    const xcb_window_t Root = Screens.data->root;
    const xcb_atom_t Protocols = Atom(Connection.get(), "WM_PROTOCOLS");
    const xcb_atom_t Ping = Atom(Connection.get(), "_NET_WM_PING");

    // The answer is sent to the root window with a mask meant for the window manager; toolkits
    // differ in it (Qt: structure notify, others: substructure notify), so listen for both.
    const std::uint32_t Mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(Connection.get(), Root, XCB_CW_EVENT_MASK, &Mask);

    const auto Start = std::chrono::steady_clock::now();
    const auto Stamp = std::uint32_t(Start.time_since_epoch().count()) | 1;
    xcb_client_message_event_t Message{};
    Message.response_type = XCB_CLIENT_MESSAGE;
    Message.format = 32;
    Message.window = Window;
    Message.type = Protocols;
    Message.data.data32[0] = Ping;
    Message.data.data32[1] = Stamp;
    Message.data.data32[2] = Window;
    xcb_send_event(Connection.get(), 0, Window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&Message));
    xcb_flush(Connection.get());

    pollfd Display{xcb_get_file_descriptor(Connection.get()), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t* Event = xcb_poll_for_event(Connection.get())) {
            const bool Answered = IsAnswer(Event, Root, Protocols, Ping, Stamp);
            std::free(Event);
            if (Answered) {
                const auto Waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - Start);
                std::printf("answered in %lld ms\n", static_cast<long long>(Waited.count()));
                return 0;
            }
        }
        if (xcb_connection_has_error(Connection.get()))
            return 2;
        const auto Left = TimeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - Start)
                                          .count();
        if (Left <= 0 || ::poll(&Display, 1, int(Left)) == 0) {
            std::printf("no answer within %d ms\n", TimeoutMs);
            return 1;
        }
    }
}
