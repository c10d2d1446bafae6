set(area_properties RESOURCE_LOCK keychain)
