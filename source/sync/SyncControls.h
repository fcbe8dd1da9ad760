#pragma once

#include "ShowSync.h"
#include "SyncMode.h"
#include "model/StatusLine.h"

#include <juce_core/juce_core.h>

namespace vexora
{

/** What the window's sync controls do, without the window: the mode box
    chooses master, slave or backup; a follower connects to the master the
    user typed, on the local network or through the cloud relay. */
namespace synccontrols
{
/** The mode box's items, in order. */
enum ModeItem
{
    masterItem = 1,
    slaveItem = 2,
    backupItem = 3
};

/** The master source box's items: a master's address on the local
        network, or a show code on the cloud relay. */
enum SourceItem
{
    localItem = 1,
    cloudItem = 2
};

int itemForMode (SyncMode mode) noexcept;
/** The mode an item stands for; anything unknown is master. */
SyncMode modeForItem (int itemId) noexcept;

/** Switches the mode. A new slave or backup does not follow any master
        until the user confirms one (the connection is dropped, the master
        kept for the status line); choosing master leaves the connection
        alone, and nothing it brings is applied. */
void chooseMode (ShowSync& sync, SyncMode mode);

/** Follows the master the user typed: an address on the local network, or
        a show code on the cloud relay. A master instance becomes a slave; a
        backup stays a backup. Blank text changes nothing and gives false. */
bool followMaster (ShowSync& sync, const juce::String& typed, int sourceItem);

/** What the user typed to follow the master shown as masterText
    ("address:port" or "cloud:CODE"), and where from, so that a reopened
    window shows it again. */
struct TypedMaster
{
    juce::String text;
    int sourceItem = localItem;
};
TypedMaster typedMasterFor (const juce::String& masterText);

/** The sync line of the ShowLink view for a slave or backup, in the
        colour of its state: green while following, amber while connecting
        or while the master is busy, red when the master is lost. */
StatusLine followerLine (ShowSync& sync);

/** How long a master's sync line says that a slave was refused because the relay was full. */
inline constexpr int relayFullShownMs = 10000;

/** A master's sync line: where slaves connect, "N slaves connected", and
    for relayFullShownMs after a slave was refused (lastRefusalAt, valid
    while refusals is above 0) that the relay is full. */
StatusLine masterLine (const juce::String& address, int port, int slaves, int refusals, juce::uint32 lastRefusalAt, juce::uint32 now);

/** The same for this instance's relay, at the time now (a millisecond counter). */
StatusLine masterLine (ShowSync& sync, const juce::String& address, juce::uint32 now);

/** The mute button's text. */
juce::String muteText (bool muted);
} // namespace synccontrols

} // namespace vexora
