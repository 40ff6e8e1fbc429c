// The main dialog's side of the two settings dialogs.
#include "app/PendraDlg.h"
#include "settings/SettingsTable.h"

void CPendraDlg::OnSettingAll() {
    g_settingsTitle = "Synchronization settings(All)";
    EditSyncSettings(kCommonSlot);
}

// A negative row means nothing is selected, and then no dialog opens.
void CPendraDlg::OnDeviceDoubleClick() {
    const int row = FirstSelectedRow();
    if (row < 0) return;
    g_settingsTitle = "Synchronization settings(" + deviceList.Cell(row, kColumnVel) + ")";
    EditSyncSettings(PortOfRow(row));
}

// Callers set g_settingsTitle first. The slot is chosen and its settings loaded before the dialog
// runs; a cancelled dialog saves nothing, but the focus still goes back to the list.
void CPendraDlg::EditSyncSettings(int slot) {
    if (!IsValidSlot(slot)) return;
    g_settingsSlot = slot;
    syncData.LoadSettings(slot);
    if (host_->RunSyncSettingsDialog()) {
        if (!syncData.SaveSettings()) {
            host_->ShowMessageBox("The settings could not be saved to " + GetSettingsFileName(slot) +
                                      ".\r\nThey stay in effect until the program ends.",
                                  "Pendra", MessageBoxKind::Error);
        } else if (g_settingsSlot == kCommonSlot) {
            // Reached only when the common settings were really saved.
            syncData.CopyCommonToConnected();
        } else if (IsValidPort(slot)) {
            settingsUnread_[slot] = false;  // the collector has a readable file of its own again
        }
        // Done after a failed save too, because the new values are in effect all the same.
        RefreshDestinations();
    }
    host_->FocusDeviceList();
}

// Unlike EditSyncSettings, this sets g_settingsSlot only once the dialog was accepted.
void CPendraDlg::OnProgramSettings() {
    syncData.LoadSettings(kCommonSlot);
    if (!host_->RunProgramSettingsDialog()) return;
    g_settingsSlot = kCommonSlot;
    if (!syncData.SaveSettings()) {
        host_->ShowMessageBox("The settings could not be saved to common.vel.\r\nThey stay in effect until the "
                              "program ends.",
                              "Pendra", MessageBoxKind::Error);
    }
    // Set even when the save failed, so that the accepted interval counts at once.
    host_->SetTimer(kBtTimer, BtIntervalMs(SettingCode(g_setBtInterval, kCommonSlot)));
}
