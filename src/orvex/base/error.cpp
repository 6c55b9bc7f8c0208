#include "orvex/base/error.hpp"

#include <cerrno>
#include <system_error>

namespace orvex {

std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const KeyboardInterrupt&) {
        return "interrupted";
    } catch (const Cancelled&) {
        return "cancelled";
    } catch (...) {
        return "unknown error";
    }
}

std::string describe(const std::exception& failure) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
    if (nested == nullptr || !nested->nested_ptr()) {
        return failure.what();
    }
    return std::string(failure.what()) + ": " + describe(nested->nested_ptr());
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describe(error);
    } catch (...) {
        return message_of(failure);
    }
}

bool is_out_of_space(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        if (const auto* system = dynamic_cast<const std::system_error*>(&error);
            system != nullptr && (system->code() == std::errc::no_space_on_device ||
                                  system->code() == std::error_condition(EDQUOT, std::generic_category()))) {
            return true;
        }
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        return nested != nullptr && nested->nested_ptr() && is_out_of_space(nested->nested_ptr());
    } catch (...) {
        return false;
    }
}

bool is_interrupt(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KeyboardInterrupt&) {
        return true;
    } catch (const std::exception& error) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        return nested != nullptr && nested->nested_ptr() && is_interrupt(nested->nested_ptr());
    } catch (...) {
        return false;
    }
}

void throw_errno(const std::string& subject) {
    throw std::system_error(errno, std::generic_category(), subject);
}

}  // namespace orvex
