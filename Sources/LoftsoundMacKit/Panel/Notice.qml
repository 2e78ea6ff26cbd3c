import QtQuick
import QtQuick.Layouts
import Loftsound.Design

// The shape both notices share: an accent symbol, a title with a detail line, on a glass card.
RowLayout {
    id: notice
    property string symbol
    property string title
    property string detail
    spacing: 10
    Symbol {
        Layout.preferredWidth: 18; Layout.preferredHeight: 18
        name: notice.symbol
        color: Theme.accent
    }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.rightMargin: 4
        spacing: 1
        Text {
            objectName: "noticeTitle"
            Layout.fillWidth: true
            text: notice.title
            font.pixelSize: 13; font.weight: Font.DemiBold
            color: Theme.primary
            elide: Text.ElideRight
        }
        Text {
            objectName: "noticeDetail"
            Layout.fillWidth: true
            text: notice.detail
            font.pixelSize: 11
            color: Theme.secondary
            wrapMode: Text.Wrap
        }
    }
}
