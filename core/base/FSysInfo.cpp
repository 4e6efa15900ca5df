/*
 * Builds the answer objects of the information providers, each holding either a shared value or
 * its own map, with the type telling which. Providers create them through the two createObject
 * overloads, which hand them out by reference.
 */
#include "FSysInfo.h"

namespace FSpace {

FSysInfoObject::FSysInfoObject(const wchar_t* objectKey, const wchar_t* objectName, FRef<TFValueBase<FTypeId>> shared)
    : key(objectKey), name(objectName), type(TypeValue), value(std::move(shared))
{
}

FSysInfoObject::FSysInfoObject(const wchar_t* objectKey, const wchar_t* objectName, const FSysInfoKeys& keys)
    : key(objectKey), name(objectName), type(TypeMap), map(new FSysInfoKeys(keys))
{
}

// The map is null in a value object, where delete does nothing; copying is disabled, so it is
// deleted once.
FSysInfoObject::~FSysInfoObject() { delete map; }

TFValueBase<FTypeId> FSysInfoObject::Value() const
{
    if (type == TypeValue && value) {
        return *value;
    }
    return TFValueBase<FTypeId>();
}

FSysInfoProvider::~FSysInfoProvider() = default;

FRef<FSysInfoObject> FSysInfoProvider::createObject(const wchar_t* key, const wchar_t* name, FRef<TFValueBase<FTypeId>> value)
{
    return FRef<FSysInfoObject>(new FSysInfoObject(key, name, std::move(value)));
}

FRef<FSysInfoObject> FSysInfoProvider::createObject(const wchar_t* key, const wchar_t* name, const FSysInfoKeys& map)
{
    return FRef<FSysInfoObject>(new FSysInfoObject(key, name, map));
}

}  // namespace FSpace
