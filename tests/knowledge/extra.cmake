# Two small test models (under TOLVAR_BINARY_DIR/tests/) of the built-in knowledge model: one with basis rows
# assembled into this program as a build's own model would be, one with
# seeded rows that a child reads through the test hook instead.
set(static_basis ${CMAKE_CURRENT_BINARY_DIR}/static-model-basis)
set(static_seeded ${CMAKE_CURRENT_BINARY_DIR}/static-model-seeded)
add_custom_command(
  OUTPUT ${static_basis}/tokenizer.json ${static_basis}/model.safetensors ${static_basis}/config.json
  COMMAND tolvar-static-model --out ${static_basis} --vocab 300 --basis
  DEPENDS tolvar-static-model
  COMMENT "Writing the basis test model"
  VERBATIM)
add_custom_command(
  OUTPUT ${static_seeded}/tokenizer.json ${static_seeded}/model.safetensors ${static_seeded}/config.json
  COMMAND tolvar-static-model --out ${static_seeded} --vocab 300 --seed 7
  DEPENDS tolvar-static-model
  COMMENT "Writing the seeded test model"
  VERBATIM)
tolvar_static_model(TARGET test_${area} DIR ${static_basis})
target_sources(test_${area} PRIVATE ${static_seeded}/tokenizer.json ${static_seeded}/model.safetensors
               ${static_seeded}/config.json)
# The knowledge verbs of the developer tool run as their own process.
tolvar_needs_at_run(test_${area} tolvar-core)
# Its tests read many files or pages each, up to a minute and a half under the
# sanitizers: started before the short ones, they do not trail a parallel run.
set(area_properties COST 20)
# The two longest, at about their seconds, start before the rest.
set(area_test_costs
  "^KnowledgePdfMutations\\.TheTextLayerAnswersEveryMutationWithinItsBudget$" 100
  "^KnowledgePdfMutations\\.AFolderOfMutationsIsIndexedWithEveryFileAccountedFor$" 45)
