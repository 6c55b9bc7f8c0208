#pragma once

#include <optional>

#include "orvex/base/error.hpp"
#include "orvex/loop/clock.hpp"

/// The program's last words to the platform, once it has been told to end. The calls that would otherwise wait for
/// the platform without end, a retrying request and a send while the link is down, give up at the farewell's deadline,
/// so that a platform out of reach can't keep the program from ending. A platform that answers sees no difference.
/// Any thread may call.
namespace orvex::farewell {

/// From the beginning of a farewell to its deadline, in real time.
inline constexpr Seconds LIMIT{15};

/// A call to the platform gave up at the farewell's deadline. The last attempt's failure, if there was one, is the
/// cause.
struct TimeUp : TimeoutError {
    TimeUp() : TimeoutError("the platform could not be reached before the program ended") {}
};

/// While one exists, `begin` starts a farewell of `limit`. One at a time.
class Scope {
public:
    explicit Scope(Seconds limit = LIMIT);
    ~Scope();

    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

/// Starts the farewell's time, unless it has started already or no Scope exists.
void begin();

/// The real time left before the deadline, or nothing while no farewell is under way. Throws TimeUp once it has
/// passed.
std::optional<Seconds> time_left();

/// `limit`, cut to the time left. Throws TimeUp once the deadline has passed.
Seconds bounded(Seconds limit);

/// True when the deadline comes before `interval` is over, which follows the loop's clock as pauses do: a call that
/// would try again after such a pause gives up instead.
bool ends_within(Seconds interval);

}  // namespace orvex::farewell
