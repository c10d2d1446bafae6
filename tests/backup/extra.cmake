# The restores that run whole sessions after them take up to a minute and a
# half each under the sanitizers: started first, they do not trail.
set(area_test_costs
  "^RestoreSynced\\." 20
  "^RestoreSynced\\.ACraftedSyncFileLeavesBothDevicesTheSame$" 80
  "^RestoreSynced\\.StampsFarAheadOrOfTheWrongShapeNeverCostALaterChange$" 50)
