/*
 * Provides the XCB side of the display code. Two error categories turn XCB connection codes and X
 * protocol error codes into readable std::system_error messages. throwXcbFailure, checkedReply and
 * checkRequest convert failed requests into those exceptions and free what XCB allocated.
 * X11Display connects and resolves the screen once in its constructor; every query afterwards is a
 * request on that connection. displays() sends all per-monitor requests before reading any reply,
 * then names each monitor from its EDID via edidProductName.
 */
#include "harrowlin/x11/x11_display.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace harrowlin::agent::x11 {
namespace {

// Any code not listed falls through to a numeric message, so every code gets some text.
class ConnectionErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "xcb connection"; }
    std::string message(int code) const override {
        switch (code) {
            case XCB_CONN_ERROR:
                return "the connection to the X server failed";
            case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
                return "an extension the request needs is missing";
            case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
                return "out of memory";
            case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
                return "request longer than the server accepts";
            case XCB_CONN_CLOSED_PARSE_ERR:
                // The constructor also uses this code when DISPLAY is unset, so that case reads
                // the same as an unparsable name.
                return "no X display named, or the name is not valid";
            case XCB_CONN_CLOSED_INVALID_SCREEN:
                return "the X display has no such screen";
            case XCB_CONN_CLOSED_FDPASSING_FAILED:
                return "passing a file descriptor to the X server failed";
            default:
                return "X connection error " + std::to_string(code);
        }
    }
};

class ProtocolErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "X protocol"; }
    std::string message(int code) const override {
        // Indexed by core error code: code 0 is not an error, hence the empty first entry, and
        // codes 1 to 17 are named.
        static constexpr std::array<const char*, 18> core = {
            "",          "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
            "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
            "BadAccess", "BadAlloc",   "BadColor",         "BadGC",     "BadIDChoice",
            "BadName",   "BadLength",  "BadImplementation"};
        // For example, code 3 gives "BadWindow", while 0 or any code of 18 and up gives "X error
        // <n>".
        if (code > 0 && code < static_cast<int>(core.size()))
            return core[static_cast<std::size_t>(code)];
        return "X error " +
               std::to_string(code);  // an extension's error; its number depends on the server
    }
};

// Steps the roots iterator number times and stops early when screens run out. For example, number
// 2 on a one-screen server leaves rem at 0, so the result is nullptr.
const xcb_screen_t* screenOf(xcb_connection_t* connection, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; it.rem > 0 && i < number; ++i) xcb_screen_next(&it);
    return it.rem > 0 ? it.data : nullptr;
}

}  // namespace

const std::error_category& connectionErrorCategory() {
    // A single function-local instance per category, because std::error_code compares categories
    // by address.
    static const ConnectionErrorCategory category;
    return category;
}

const std::error_category& protocolErrorCategory() {
    static const ProtocolErrorCategory category;
    return category;
}

// Takes ownership of error: it copies the code and request numbers, then frees it before throwing.
// The message reads like "call (request major.minor)".
void throwXcbFailure(xcb_connection_t* connection, xcb_generic_error_t* error,
                     std::string_view call) {
    if (error != nullptr) {
        std::string what = std::string(call) + " (request " + std::to_string(error->major_code) +
                           "." + std::to_string(error->minor_code) + ")";
        int code = error->error_code;
        std::free(error);
        throw std::system_error(code, protocolErrorCategory(), what);
    }
    // With no error object, the connection's own code is reported. If the connection still looks
    // healthy, XCB_CONN_ERROR is used instead, because a zero code would read as success.
    int code = xcb_connection_has_error(connection);
    throw std::system_error(code != 0 ? code : XCB_CONN_ERROR, connectionErrorCategory(),
                            std::string(call));
}

void checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie, std::string_view call) {
    // xcb_request_check blocks until the server has handled the checked request, and returns its
    // error or null.
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookie))
        throwXcbFailure(connection, error, call);
    // A broken connection yields no error object, so it is checked separately.
    if (xcb_connection_has_error(connection)) throwXcbFailure(connection, nullptr, call);
}

std::optional<std::string> edidProductName(std::span<const std::uint8_t> edid) {
    static constexpr std::array<std::uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF,
                                                           0xFF, 0xFF, 0xFF, 0x00};
    // Needs the whole 128-byte base block and the fixed 8-byte header; shorter or foreign data
    // gives nothing.
    if (edid.size() < 128 || !std::equal(header.begin(), header.end(), edid.begin()))
        return std::nullopt;
    // Four 18-byte descriptors follow the fixed fields; a display descriptor starts with three
    // zero bytes and its tag, and holds up to 13 characters ended by a line feed.
    for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
        // Descriptors start at offsets 54, 72, 90 and 108; the next would be 126, and 126+18
        // exceeds 126, so exactly four are read.
        auto d = edid.subspan(offset, 18);
        // Byte 4 is skipped and the text starts at byte 5, so at most 13 characters are read.
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
        std::string name;
        // Stops at the line feed and drops non-printable bytes; trailing spaces are then trimmed
        // as padding.
        for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i)
            if (d[i] >= 0x20 && d[i] < 0x7F) name.push_back(static_cast<char>(d[i]));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // A descriptor whose name comes out empty does not end the search; later ones are still
        // checked.
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

// An empty name means $DISPLAY. Unset or empty DISPLAY throws DisplayUnavailable before any
// connection is tried.
X11Display::X11Display(std::string_view displayName) : displayName_(displayName) {
    if (displayName_.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (env == nullptr || *env == '\0')
            throw DisplayUnavailable(XCB_CONN_CLOSED_PARSE_ERR, connectionErrorCategory(),
                                     "xcb_connect: DISPLAY is not set");
        displayName_ = env;
    }
    int screenNumber = 0;
    // xcb_connect fills screenNumber from the name, e.g. 0 for ":1".
    connection_ = xcb_connect(displayName_.c_str(), &screenNumber);
    // XCB returns a connection object even on failure, so it is disconnected before throwing.
    if (int code = xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        throw DisplayUnavailable(code, connectionErrorCategory(),
                                 "xcb_connect(\"" + displayName_ + "\")");
    }
    // A reachable server that lacks the requested screen throws plain std::system_error rather
    // than DisplayUnavailable.
    screen_ = screenOf(connection_, screenNumber);
    if (screen_ == nullptr) {
        xcb_disconnect(connection_);
        throw std::system_error(XCB_CONN_CLOSED_INVALID_SCREEN, connectionErrorCategory(),
                                "xcb_connect(\"" + displayName_ + "\")");
    }
}

X11Display::~X11Display() {
    xcb_disconnect(connection_);
}

X11Display::Size X11Display::rootSize() const {
    xcb_generic_error_t* error = nullptr;
    // One round trip; the reply is owned by XcbPtr and freed on return or when checkedReply
    // throws.
    auto geometry = checkedReply(
        connection_,
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root()), &error), &error,
        "xcb_get_geometry(root)");
    return Size{geometry->width, geometry->height};
}

bool X11Display::hasExtension(xcb_extension_t& extension) const {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, &extension);
    // Null data means the query itself failed, which counts as absent.
    return data != nullptr && data->present;
}

xcb_atom_t X11Display::atom(std::string_view name) const {
    xcb_generic_error_t* error = nullptr;
    // The 0 argument asks the server to create the atom when it does not exist.
    auto reply = checkedReply(
        connection_,
        xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            &error),
        &error, "xcb_intern_atom(" + std::string(name) + ")");
    return reply->atom;
}

std::optional<xcb_randr_output_t> X11Display::primaryOutput() const {
    // Without RandR this reports no primary output rather than throwing, unlike displays().
    if (!hasExtension(xcb_randr_id)) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    auto reply =
        checkedReply(connection_,
                     xcb_randr_get_output_primary_reply(
                         connection_, xcb_randr_get_output_primary(connection_, root()), &error),
                     &error, "xcb_randr_get_output_primary");
    if (reply->output == XCB_NONE) return std::nullopt;
    return reply->output;
}

std::vector<DisplayGeometry> X11Display::displays() const {
    xcb_connection_t* c = connection_;
    xcb_generic_error_t* error = nullptr;
    // Missing RandR is reported with the extension-not-supported connection code, so it shares
    // that category with version failures.
    if (!hasExtension(xcb_randr_id))
        throw std::system_error(XCB_CONN_CLOSED_EXT_NOTSUPPORTED, connectionErrorCategory(),
                                "RandR on X display " + displayName_);
    // The server answers each client by the version it asked for; monitors came with 1.5.
    auto version =
        checkedReply(c, xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &error),
                     &error, "xcb_randr_query_version");
    // For example, a server answering 1.4 throws here, because monitors are only available from
    // RandR 1.5.
    if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        throw std::system_error(XCB_CONN_CLOSED_EXT_NOTSUPPORTED, connectionErrorCategory(),
                                "RandR 1.5 on X display " + displayName_ + " (server has " +
                                    std::to_string(version->major_version) + "." +
                                    std::to_string(version->minor_version) + ")");

    // Only active monitors are requested. Both requests are sent before the atom call's round
    // trip, so their replies are already on the way while the atom is fetched.
    auto monitorsCookie = xcb_randr_get_monitors(c, root(), 1);
    auto primaryCookie = xcb_randr_get_output_primary(c, root());
    const xcb_atom_t edidAtom = atom("EDID");
    auto monitors = checkedReply(c, xcb_randr_get_monitors_reply(c, monitorsCookie, &error), &error,
                                 "xcb_randr_get_monitors");
    auto primary = checkedReply(c, xcb_randr_get_output_primary_reply(c, primaryCookie, &error),
                                &error, "xcb_randr_get_output_primary");

    // Holds each monitor's geometry and the cookies of its pending requests, so the second loop
    // can read the replies in monitor order.
    struct Pending {
        DisplayGeometry geometry;
        bool holdsPrimary = false;
        bool hasOutput = false;
        xcb_randr_get_output_info_cookie_t info{};
        xcb_randr_get_output_property_cookie_t edid{};
    };
    std::vector<Pending> pending;
    // Ask for every output's name and EDID before reading any answer: one round trip in all.
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        Pending p;
        p.geometry = DisplayGeometry{0, {}, m->x, m->y, m->width, m->height, false};
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
        const int outputCount = xcb_randr_monitor_info_outputs_length(m);
        // A monitor counts as primary by its own flag or by containing the primary output.
        p.holdsPrimary = m->primary != 0 || std::find(outputs, outputs + outputCount,
                                                      primary->output) != outputs + outputCount;
        if (outputCount > 0) {
            p.hasOutput = true;
            p.geometry.id = outputs[0];
            // Only the first output is queried. The EDID request asks for 32 four-byte units from
            // offset 0 (128 bytes) and neither deletes the property nor reads a pending value.
            p.info = xcb_randr_get_output_info(c, outputs[0], XCB_CURRENT_TIME);
            // 128 bytes of the base block are all the name needs.
            p.edid =
                xcb_randr_get_output_property(c, outputs[0], edidAtom, XCB_ATOM_ANY, 0, 32, 0, 0);
        } else {
            // With no output there is no RandR id, so the id is built from the monitor's name atom
            // with the top bit set.
            p.geometry.id = 0x80000000u | m->name;
        }
        pending.push_back(p);
    }

    std::vector<DisplayGeometry> result;
    bool mainTaken = false;
    // Replies are read in the same order the requests were sent, and i+1 gives the display's
    // position for its fallback name.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        std::optional<std::string> name;
        if (p.hasOutput) {
            // An output that went away since the monitor list was read has no name or EDID; the
            // display then takes its positional name rather than failing the whole list.
            xcb_generic_error_t* propertyError = nullptr;
            // Errors here are freed and ignored; a null reply just leaves the name unset.
            XcbPtr<xcb_randr_get_output_property_reply_t> edid(
                xcb_randr_get_output_property_reply(c, p.edid, &propertyError));
            std::free(propertyError);
            // Only format-8 data is treated as EDID bytes; any other format is ignored.
            if (edid && edid->format == 8) {
                auto* bytes = xcb_randr_get_output_property_data(edid.get());
                name = edidProductName(
                    {bytes, static_cast<std::size_t>(
                                xcb_randr_get_output_property_data_length(edid.get()))});
            }
            xcb_generic_error_t* infoError = nullptr;
            XcbPtr<xcb_randr_get_output_info_reply_t> info(
                xcb_randr_get_output_info_reply(c, p.info, &infoError));
            std::free(infoError);
            // An EDID product name takes precedence; the output's name is used only when that is
            // missing.
            if (!name && info && xcb_randr_get_output_info_name_length(info.get()) > 0)
                name = std::string(
                    reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                    static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        }
        // For example, a third monitor with no usable EDID or output name becomes "Display 3".
        p.geometry.name = name.value_or("Display " + std::to_string(i + 1));
        // Only the first monitor holding the primary is marked main, so at most one isMain is set.
        if (p.holdsPrimary && !mainTaken) p.geometry.isMain = mainTaken = true;
        result.push_back(std::move(p.geometry));
    }
    // With no primary monitor at all, the first display is made main, matching mainDisplay's
    // fallback.
    if (!mainTaken && !result.empty()) result.front().isMain = true;
    return result;
}

}  // namespace harrowlin::agent::x11
