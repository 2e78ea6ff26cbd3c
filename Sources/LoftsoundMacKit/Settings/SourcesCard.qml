import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Sources": the whole computer or the picked programs, one switch per program that can be
// captured. Switching "Whole computer" off does nothing (picking a program is how to leave it);
// nothing changes while the engine is stopped.
GlassCard {
    id: card
    required property var audio
    title: "Sources"

    SourceRow {
        objectName: "wholeComputer"
        name: "Whole computer"
        symbol: "desktopcomputer"
        enabled: card.audio.isRunning
        isOn: SettingsText.capturesWholeComputer(card.audio.capturedAppIDs)
        onFlipped: (on) => { if (on) card.audio.captureWholeMachine() }
    }
    Rectangle {
        visible: card.audio.captureApps.length > 0
        Layout.fillWidth: true; implicitHeight: 1; color: Theme.glassEdge
    }
    // Scrolls without indicators once the rows are taller than 260.
    Flickable {
        id: appList
        objectName: "appList"
        visible: card.audio.captureApps.length > 0
        enabled: card.audio.isRunning
        Layout.fillWidth: true
        // The rows' own height (22 each, 8 apart), known without laying them out, up to 260.
        Layout.preferredHeight: Math.min(260, card.audio.captureApps.length * 30 - 8)
        contentWidth: width
        contentHeight: apps.implicitHeight
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: apps
            width: appList.width
            spacing: 8
            Repeater {
                model: card.audio.captureApps
                delegate: SourceRow {
                    required property var modelData
                    objectName: "appRow"
                    name: modelData.name
                    appID: modelData.id
                    isOn: SettingsText.isCaptured(card.audio.capturedAppIDs, modelData.id)
                    onFlipped: (on) => card.audio.setCapture(modelData.id, on)
                }
            }
        }
    }
    Text {
        objectName: "sourcesCaption"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "Every connected device hears \u2014 and, for video, sees \u2014 the picked apps."
        font.pixelSize: 11
        color: Theme.tertiary
    }
}
