# The developer tool prepares the at-rest key in the one session keychain, as
# the app does.
set(area_properties RESOURCE_LOCK keychain)
