'''A StatusNotifier watcher with a host, as a desktop panel runs it: python3-dbusmock template.'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'IsStatusNotifierHostRegistered': True,
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    }, signature='sv'))
    # "turn_away_first": the first item is refused, as by a panel still starting.
    register = ''
    if parameters.get('turn_away_first'):
        mock.turned_away = False
        register = ('if not self.turned_away:\n'
                    '    self.turned_away = True\n'
                    '    raise dbus.exceptions.DBusException("not yet", name="org.kde.StatusNotifierWatcher.Error.NotYet")')
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', register),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
