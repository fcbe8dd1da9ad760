-- Looks the packaged plug-ins up the way Ardour lists them (its plug-in
-- manager, in a session on the dummy backend). Environment: VEXORA_PKG_SESSION
-- (folder to create), VEXORA_PKG_LV2 (URI), VEXORA_PKG_VST3 (class id).
local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
assert (backend, "no dummy backend")
assert (create_session (os.getenv ("VEXORA_PKG_SESSION"), "vexora-package", 48000), "cannot create a session")
for _, entry in ipairs ({ { os.getenv ("VEXORA_PKG_LV2"), ARDOUR.PluginType.LV2, "LV2" },
                         { os.getenv ("VEXORA_PKG_VST3"), ARDOUR.PluginType.VST3, "VST3" } }) do
	local info = ARDOUR.LuaAPI.new_plugin_info (entry[1], entry[2])
	if info:isnil () then
		print ("PKG " .. entry[3] .. " missing " .. entry[1])
	else
		print ("PKG " .. entry[3] .. " found " .. info.name .. " in " .. info.path)
	end
end
