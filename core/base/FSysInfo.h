#pragma once

// System information providers: each serves the keys under one prefix and
// answers a key with one typed value or a map of keys to display names.

#include "FTypeContainer.h"
#include "FTypeRef.h"
#include "FTypeValue.h"

namespace FSpace {

using FSysInfoKeys = FMap<const wchar_t*, const wchar_t*>;

class FSysInfoObject {
public:
    enum { TypeValue = 2, TypeMap = 5 };

    // Key and name are provider constants, held by pointer.
    FSysInfoObject(const wchar_t* key, const wchar_t* name, FRef<TFValueBase<FTypeId>> value);
    FSysInfoObject(const wchar_t* key, const wchar_t* name, const FSysInfoKeys& map);
    FSysInfoObject(const FSysInfoObject&) = delete;
    FSysInfoObject& operator=(const FSysInfoObject&) = delete;
    ~FSysInfoObject();

    int ObjectType() const noexcept { return type; }
    // A deep copy of the value; an empty value for a map object.
    TFValueBase<FTypeId> Value() const;
    const wchar_t* Key() const noexcept { return key; }
    const wchar_t* Name() const noexcept { return name; }
    // The map of a map object, else null.
    const FSysInfoKeys* Map() const noexcept { return map; }

private:
    const wchar_t* key;
    const wchar_t* name;
    int type;
    FRef<TFValueBase<FTypeId>> value;
    FSysInfoKeys* map = nullptr;
};

class FSysInfoProvider {
public:
    virtual ~FSysInfoProvider();
    virtual const wchar_t* Key() = 0;
    virtual const wchar_t* Name() = 0;
    virtual int refreshInfo() = 0;
    virtual int releaseInfo() = 0;
    virtual int getKeys(FSysInfoKeys& keys) = 0;
    // 0 with out set, -1 for a key the provider does not serve (out unchanged).
    virtual int getObject(const wchar_t* key, FRef<FSysInfoObject>& out) = 0;

protected:
    // A value object sharing the value.
    static FRef<FSysInfoObject> createObject(const wchar_t* key, const wchar_t* name, FRef<TFValueBase<FTypeId>> value);
    // A map object with its own copy of the map.
    static FRef<FSysInfoObject> createObject(const wchar_t* key, const wchar_t* name, const FSysInfoKeys& map);
};

}  // namespace FSpace
