import QtQuick
import QtQuick.Layouts
import Loftsound.Design

// A titled card of the settings window: the title in small capitals above the caller's content.
Item {
    id: card
    property string title
    default property alias content: body.data
    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 32
    Glass { anchors.fill: parent; radius: 20 }
    ColumnLayout {
        id: column
        x: 16; y: 16
        width: card.width - 32
        spacing: 12
        Text {
            text: card.title
            font.pixelSize: 11; font.weight: Font.DemiBold; font.capitalization: Font.AllUppercase
            font.letterSpacing: 0.6
            color: Theme.secondary
        }
        ColumnLayout { id: body; Layout.fillWidth: true; spacing: 12 }
    }
}
