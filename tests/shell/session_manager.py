'''The desktop session manager's inhibit calls, as a session runs it: python3-dbusmock template.'''

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('Inhibit', 'susu', 'u', 'ret = 7'),
        ('Uninhibit', 'u', '', ''),
    ])
