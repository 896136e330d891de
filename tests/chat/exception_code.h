#pragma once

// The recording doubles keep an exception as an error code, so that tests compare codes.

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace PalaverTest {

/// The code of a boost::system::system_error; errc::state_not_recoverable for any other
/// exception.
inline boost::system::error_code CodeOf(const std::exception &e)
{
    if (const auto *system = dynamic_cast<const boost::system::system_error *>(&e))
        return system->code();
    return boost::system::errc::make_error_code(boost::system::errc::state_not_recoverable);
}

} // namespace PalaverTest
