#pragma once

// Non-owning references that yield null once their object is gone.
//
// A referable object carries one liveness cell, shared by every reference made
// to it. The object's destruction clears the cell; a reference that outlives
// the object keeps the (cleared) cell alive and resolves to null.

#include <boost/shared_ptr.hpp>

namespace Quoin {

template<typename T, typename Tag> class CQReferConst;

/// The untyped machinery behind CQReferConst.
class CQReferInner
{
public:
    class CBase;

    /// The liveness cell: points at the live object, null once its CBase part is destroyed.
    struct CRef
    {
        CBase *m_pBase = nullptr;
    };

    /// The tag the library offers; tags only tell instantiations of CQReferConst apart.
    struct tagGENERIC
    {
    };

    /// Owns the object's share of its cell. Inherit it virtually (CQReferConst<T>::CBase does),
    /// so that an object has one cell however many referable bases it has.
    class CBase
    {
    public:
        /// Any thread: creates the cell.
        CBase()
            : m_ref(new CRef)
        {
            m_ref->m_pBase = this;
        }

        // A copy would share the cell of its original, and the original's death would make
        // every reference to the copy null.
        CBase(const CBase &) = delete;
        CBase &operator=(const CBase &) = delete;

        /// The thread that resolves the references: clears the cell, then drops its share.
        virtual ~CBase()
        {
            m_ref->m_pBase = nullptr;
            m_ref.reset();
        }

    private:
        template<typename T, typename Tag> friend class CQReferConst;

        boost::shared_ptr<CRef> m_ref;
    };
};

/// A reference to a T that neither owns it nor dangles. Made, copied and dropped on any
/// thread; resolved with Get only on the thread that destroys the referenced object.
template<typename T, typename Tag = CQReferInner::tagGENERIC> class CQReferConst
{
public:
    /// The base a referable T derives from (non-virtually).
    class CBase : public virtual CQReferInner::CBase
    {
    public:
        ~CBase() override = default;
    };

    /// Any thread: a reference to nothing.
    CQReferConst() = default;

    /// Any thread: a reference to object, sharing its cell.
    explicit CQReferConst(const T &object)
        : m_ref(static_cast<const CQReferInner::CBase &>(object).m_ref)
    {
    }

    /// The destroying thread: the object, or null once its destruction has passed its T part
    /// (the cell may still be set then: the base parts are destroyed after the T part).
    T *Get() const
    {
        if (!m_ref)
            return nullptr;
        CQReferInner::CBase *const base = m_ref->m_pBase;
        if (!base)
            return nullptr;
        return dynamic_cast<T *>(base);
    }

private:
    boost::shared_ptr<CQReferInner::CRef> m_ref;
};

} // namespace Quoin
