#include "quoin/eventtype.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <map>
#include <stdexcept>

namespace Quoin {

namespace {

struct CRegistry
{
    boost::mutex m_mutex;
    std::map<QString, QEvent::Type> m_types;
};

CRegistry &Registry()
{
    static CRegistry registry;
    return registry;
}

} // namespace

QEvent::Type RegisterEventType(const QString &name)
{
    CRegistry &registry = Registry();
    boost::lock_guard<boost::mutex> lock(registry.m_mutex);
    const auto found = registry.m_types.find(name);
    if (found != registry.m_types.end())
        return found->second;
    const int type = QEvent::registerEventType();
    if (type < 0)
        throw std::runtime_error("no Qt event type left for " + name.toStdString());
    registry.m_types.emplace(name, static_cast<QEvent::Type>(type));
    return static_cast<QEvent::Type>(type);
}

} // namespace Quoin
