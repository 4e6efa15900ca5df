// The window manager's binding of the policy's permission flags to its
// TabWindow and ControlSetting events.

#include "FWindowManager.h"

namespace FSpace {

namespace {

// One row of the table applyPermission searches: a slot index and the tab number that
// TabWindowArg::iTab carries to the listeners.
struct TabSlot {
    int slot;
    int32_t tab;
};

}  // namespace

// The two slots accepted by isControlSlot report through ControlSetting, the other thirteen
// through TabWindow. Callers must not hold m_lock here.
void FWindowManager::subscribeFlag(int slot, const Flag& flag)
{
    flag->add(new FBindableValue<bool>::ValueChangedDelegate<FWindowManager>(
        this, isControlSlot(slot) ? &FWindowManager::BindableBool_OnControlSettingChanged
                                  : &FWindowManager::BindableBool_OnValueChanged));
}

// The delegate passed to remove is a new object, so the subscription is found by target and
// method. The choice of handler must therefore stay identical to the one in subscribeFlag, or the
// old subscription would remain.
void FWindowManager::unsubscribeFlag(int slot, const Flag& flag)
{
    flag->remove(new FBindableValue<bool>::ValueChangedDelegate<FWindowManager>(
        this, isControlSlot(slot) ? &FWindowManager::BindableBool_OnControlSettingChanged
                                  : &FWindowManager::BindableBool_OnValueChanged));
}

void FWindowManager::initPermissions(FComExtendedSession* session)
{
    const FRef<FComSessionPermissionManagerKmo> policy =
        FRef<FComSessionPermissionManagerKmo>::dynamicFrom(session->PermissionManager());
    // Without such a policy nothing is bound, and slots filled by an earlier call keep their
    // flags.
    if (!policy) {
        return;
    }
    // The position is the slot number, so this order must follow the Slot enum: index 13 has to be
    // slotChoosePresentator and index 14 slotChooseController.
    const Flag flags[slotCount] = {
        policy->bindableMainBar_Chat(),           policy->bindableMainBar_Fileboard(),
        policy->bindableMainBar_Information(),    policy->bindableMainBar_MyVideo(),
        policy->bindableMainBar_Quickstart(),     policy->bindableMainBar_Session(),
        policy->bindableMainBar_Video(),          policy->bindableMainBar_Audio(),
        policy->bindableMainBar_Desktopsharing(), policy->bindableMainBar_Conference(),
        policy->bindableMainBar_Telco(),          policy->bindableMainBar_Monitor(),
        policy->bindableMainBar_Users(),          policy->bindableFunction_ChoosePresentator(),
        policy->bindableFunction_ChooseController(),
    };
    {
        // The slots are filled before the first subscription, because the handlers identify a flag
        // by its slot and would drop a change that arrived earlier.
        Guard guard(m_lock);
        for (int slot = 0; slot < slotCount; ++slot) {
            if (m_slots[slot] != flags[slot]) {
                m_slots[slot] = flags[slot];
            }
        }
    }
    // Added on every call: a second binding without a release reports each
    // change twice.
    for (int slot = 0; slot < slotCount; ++slot) {
        if (flags[slot]) {
            subscribeFlag(slot, flags[slot]);
        }
    }
}

// Empties the slots under the lock and unsubscribes from the copies afterwards. A change arriving
// in between matches no slot and raises nothing. The session argument plays no part: whatever is
// bound gets released, and a second call finds only empty slots.
void FWindowManager::releasePermissions(FComExtendedSession*)
{
    Flag flags[slotCount];
    {
        Guard guard(m_lock);
        for (int slot = 0; slot < slotCount; ++slot) {
            flags[slot] = m_slots[slot];
            m_slots[slot] = nullptr;
        }
    }
    for (int slot = 0; slot < slotCount; ++slot) {
        if (flags[slot]) {
            unsubscribeFlag(slot, flags[slot]);
        }
    }
}

int FWindowManager::BoundPermissionCount() const
{
    Guard guard(m_lock);
    int bound = 0;
    for (const Flag& flag : m_slots) {
        bound += flag ? 1 : 0;
    }
    return bound;
}

// Finds the tab by the flag's address and raises TabWindow with the given value. False for null,
// for a flag in no slot, and for the three slots without a row: quickstart and the two control
// slots.
bool FWindowManager::applyPermission(FBindableValue<bool>* flag, bool value)
{
    static const TabSlot kTabs[] = {
        {slotChat, 2},        {slotAudio, 6},     {slotVideo, 4},      {slotMyVideo, 5},
        {slotDesktopsharing, 8}, {slotFileboard, 3}, {slotInformation, 7}, {slotUsers, 10},
        {slotConference, 11}, {slotTelco, 12},    {slotSession, 1},    {slotMonitor, 9},
    };
    if (flag == nullptr) {
        return false;
    }
    // 0 can stand for "not found" because the table's tab numbers start at 1.
    int32_t tab = 0;
    {
        Guard guard(m_lock);
        for (const TabSlot& entry : kTabs) {
            if (m_slots[entry.slot].get() == flag) {
                tab = entry.tab;
                break;
            }
        }
    }
    if (tab == 0) {
        return false;
    }
    TabWindowArg arg{tab, value};
    TabWindow.raise(this, arg);
    return true;
}

void FWindowManager::BindableBool_OnValueChanged(FBindableValue<bool>* flag, FBindableValue<bool>::EventArgs& args)
{
    applyPermission(flag, args.value);
}

void FWindowManager::BindableBool_OnControlSettingChanged(FBindableValue<bool>* flag,
                                                          FBindableValue<bool>::EventArgs& args)
{
    int32_t control = 0;
    {
        Guard guard(m_lock);
        // Without the null test, a null flag would equal an empty slot and be reported as control
        // 1.
        if (flag != nullptr && m_slots[slotChoosePresentator].get() == flag) {
            control = 1;
        } else if (flag != nullptr && m_slots[slotChooseController].get() == flag) {
            control = 2;
        }
    }
    if (control != 0) {
        ControlSettingArg arg{control, args.value};
        ControlSetting.raise(this, arg);
    }
}

// Raises the current value of the bound flags, so that listeners learn the state without waiting
// for a change: first the tabs, then the two control settings.
void FWindowManager::applyPermissions()
{
    static const int kOrder[] = {slotQuickstart, slotSession, slotDesktopsharing, slotChat,  slotFileboard,
                                 slotVideo,      slotMyVideo, slotInformation,    slotAudio, slotConference,
                                 slotTelco,      slotUsers,   slotMonitor};
    Flag flags[slotCount];
    {
        // The copies hold references, so a concurrent releasePermissions cannot destroy a flag
        // while its value is read. applyPermission looks each flag up again and skips one released
        // meanwhile.
        Guard guard(m_lock);
        for (int slot = 0; slot < slotCount; ++slot) {
            flags[slot] = m_slots[slot];
        }
    }
    for (int slot : kOrder) {
        if (flags[slot]) {
            applyPermission(flags[slot].get(), flags[slot]->Value());
        }
    }
    for (int slot : {slotChoosePresentator, slotChooseController}) {
        if (flags[slot]) {
            // The numbers must match those in BindableBool_OnControlSettingChanged: 1 for choosing
            // the presentator, 2 for the controller.
            ControlSettingArg arg{slot == slotChoosePresentator ? 1 : 2, flags[slot]->Value()};
            ControlSetting.raise(this, arg);
        }
    }
}

}  // namespace FSpace
